// The exchanges with the host program and the machine: the running handshake in the store,
// and the window and keyboard helpers used to answer dialogs of the operating system.
#pragma once

#include "frame/settings.h"
#include "platform/host.h"

#include <string>
#include <vector>

namespace skpush {

// The running handshake: "FTP program running"/"yes?" is "yes" while a run works (and
// "count" counts the runs up), "no" when it is over. A count that is not a number is
// reported through `log` and counted from 0.
void handshakestart(Settings& settings, const std::function<void(const std::string&)>& log);
void handshakeend(Settings& settings);

// The key events that type the text (UTF-16 code units): 0-31 the key itself, 32-227 the
// layout's key (with Shift when it needs a modifier and none is held), 228-239 F1-F12,
// 240-249 Home End Up Down Left Right PageUp PageDown Insert Delete, 250-255 Shift, Ctrl and
// Alt down and up. Code units above 255 send nothing.
std::vector<KeyEvent> keyEventsFor(WindowSystem& ws, const std::u16string& text);

WindowHandle GetHandleFromWindowTitle(WindowSystem& ws, const std::string& title);
void MakeWindowActive(WindowSystem& ws, WindowHandle h);
void SendKey(WindowSystem& ws, const std::u16string& text);
void SendKeyTo(WindowSystem& ws, const std::string& title, const std::u16string& text);

} // namespace skpush
