// The entries of the window module (window/module.h).
#include "window/module.h"
#include "window/qtwindow.h"

extern "C" {

__attribute__((visibility("default"))) extern const char skpush_window_version[] = SKPUSH_VERSION;

__attribute__((visibility("default"))) skpush::DesktopWindow* skpush_open_window()
{
    return skpush::openQtWindow().release();
}
}
