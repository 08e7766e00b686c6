// DesktopWindow::open in skpush: the window module is loaded only when the environment names a
// display; without one, or without the module, the run goes headless.
#include "window/desktop.h"
#include "window/module.h"

#include "platform/files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace skpush {

namespace {

void headless(const std::string& why) { std::fprintf(stderr, "%s; the run goes on without its window\n", why.c_str()); }

} // namespace

std::unique_ptr<DesktopWindow> DesktopWindow::open()
{
    if (windowPlatforms(std::getenv("QT_QPA_PLATFORM"), std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY")).empty())
        return nullptr;
    // Beside this program first: a build tree's skpush takes its own build's module.
    std::string path;
    for (const std::string& folder : {executableFolder(), withSeparator(SKPUSH_WINDOW_MODULE_DIR)}) {
        if (!folder.empty() && fileExists(folder + kWindowModule)) {
            path = folder + kWindowModule;
            break;
        }
    }
    if (path.empty()) {
        headless(std::string("The window is not installed (") + kWindowModule + " in " + SKPUSH_WINDOW_MODULE_DIR + ")");
        return nullptr;
    }
    // The module stays loaded for the life of the process (Qt is not made to be unloaded).
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* error = ::dlerror();
        headless("The window cannot be loaded (" + std::string(error ? error : path) + ")");
        return nullptr;
    }
    const auto* version = static_cast<const char*>(::dlsym(module, kWindowModuleVersion));
    const auto entry = reinterpret_cast<OpenWindowEntry>(::dlsym(module, kWindowModuleOpen));
    if (!version || !entry || std::strcmp(version, SKPUSH_VERSION) != 0) {
        headless("The window " + path + " is not of this skpush (" + (version ? version : "no version") + ", skpush " +
                 SKPUSH_VERSION + ")");
        return nullptr;
    }
    return std::unique_ptr<DesktopWindow>(entry());
}

} // namespace skpush
