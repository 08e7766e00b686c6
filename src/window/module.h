// The window module: the desktop window (Qt) is a shared module of its own, which skpush
// loads only when the environment names a display. skpush itself needs no Qt, so a machine
// without a desktop runs it without Qt installed; the module takes the run's code from the
// skpush that loads it, and so goes only with a skpush of its own build.
#pragma once

namespace skpush {

class DesktopWindow;

// The module's file name, looked for beside skpush (a build tree) and then in the folder it is
// installed in.
inline constexpr const char* kWindowModule = "skpush-window.so";
// Its two entries (extern "C"): the version it was built as, and the window as
// DesktopWindow::open gives it (null: no display can be reached).
inline constexpr const char* kWindowModuleVersion = "skpush_window_version";
inline constexpr const char* kWindowModuleOpen = "skpush_open_window";
using OpenWindowEntry = DesktopWindow* (*)();

} // namespace skpush
