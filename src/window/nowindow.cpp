// A build without the desktop window: every run is headless.
#include "window/desktop.h"

namespace skpush {

std::unique_ptr<DesktopWindow> DesktopWindow::open() { return nullptr; }

} // namespace skpush
