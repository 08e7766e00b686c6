// The desktop window of a run: the session log, the upload progress and speed, the agenda
// display, the files, the buttons and the tray icon. A build without the window, or a run
// without a display, goes headless (ConsoleView). Nothing here needs the window's toolkit.
#pragma once

#include "frame/view.h"

#include <memory>
#include <string>

namespace skpush {

class Tuploadform;

class DesktopWindow : public View {
public:
    // The window, when this build has one and the environment names a display that can be
    // reached; null otherwise, and the run goes headless. Made before the main form, hidden.
    static std::unique_ptr<DesktopWindow> open();

    // From now on the buttons, the tray icon and the window's close act on this form, and the
    // window shares the form's event loop (null: the window acts on nothing). Unbind before
    // the form goes.
    virtual void bind(Tuploadform* form) = 0;
};

// The window-system platforms to try, in order and separated by ';', for the environment
// variables given (QT_QPA_PLATFORM, WAYLAND_DISPLAY, DISPLAY; null: not set); empty when the
// environment names no display, which means a headless run.
std::string windowPlatforms(const char* qpaPlatform, const char* waylandDisplay, const char* display);

} // namespace skpush
