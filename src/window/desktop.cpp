#include "window/desktop.h"

namespace skpush {

namespace {
bool named(const char* v) { return v && *v; }
} // namespace

std::string windowPlatforms(const char* qpaPlatform, const char* waylandDisplay, const char* display)
{
    // A platform the user names for Qt is taken as it is.
    if (named(qpaPlatform))
        return qpaPlatform;
    if (named(waylandDisplay))
        return named(display) ? "wayland;xcb" : "wayland";
    if (named(display))
        return "xcb";
    return {};
}

} // namespace skpush
