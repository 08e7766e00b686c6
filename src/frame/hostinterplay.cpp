/*
 * Turns UTF-16 text into key events and sends them, finds a top-level window by exact title and
 * brings it forward, and writes the running handshake into the settings store. keyEventsOf maps
 * one code unit, and a modifierHeld flag carries across the whole text. SendKey lets pending
 * messages run after each character, and handshakestart and handshakeend set the flag to "yes" and
 * "no".
 */
#include "frame/hostinterplay.h"

#include "frame/keys.h"
#include "platform/convert.h"

namespace skpush {

namespace {
constexpr uint8_t kShift = 0x10, kCtrl = 0x11, kAlt = 0x12;
const uint8_t kNavigationKeys[10] = {0x24, 0x23, 0x26, 0x28, 0x25, 0x27, 0x21, 0x22, 0x2D, 0x2E};
const uint8_t kModifierKeys[3] = {kShift, kCtrl, kAlt};

void press(std::vector<KeyEvent>& out, uint8_t vk)
{
    out.push_back({vk, false});
    out.push_back({vk, true});
}

// One character's key events; `modifierHeld` carries over from character to character.
std::vector<KeyEvent> keyEventsOf(WindowSystem& ws, char16_t c, bool& modifierHeld)
{
    std::vector<KeyEvent> out;
    // Control characters go out as their own code, e.g. 13 is pressed as key 13.
    if (c < 32) {
        press(out, static_cast<uint8_t>(c));
    } else if (c < 228) {
        const auto key = ws.layoutKey(c);
        // A character the layout cannot type yields no events and leaves modifierHeld as it was.
        if (!key)
            return out;
        // Shift wraps the key only when the key needs a modifier and the latest 250-255 unit, if
        // there was one, was not a down.
        const bool shift = key->needsModifier && !modifierHeld;
        if (shift)
            out.push_back({kShift, false});
        press(out, key->vk);
        if (shift)
            out.push_back({kShift, true});
    } else if (c < 240) {
        // 228 gives key 112 and 239 gives key 123.
        press(out, static_cast<uint8_t>(c - 116));
    } else if (c < 250) {
        press(out, kNavigationKeys[c - 240]);
    } else if (c < 256) {
        // Even offsets press down and odd ones release: 250 is Shift down, 251 Shift up, 254 Alt
        // down. modifierHeld follows only the latest of these.
        const int k = c - 250;
        const bool up = k % 2 == 1;
        out.push_back({kModifierKeys[k / 2], up});
        modifierHeld = !up;
    }
    return out;
}
} // namespace

std::vector<KeyEvent> keyEventsFor(WindowSystem& ws, const std::u16string& text)
{
    std::vector<KeyEvent> out;
    bool modifierHeld = false;
    for (char16_t c : text)
        for (const KeyEvent& e : keyEventsOf(ws, c, modifierHeld))
            out.push_back(e);
    return out;
}

WindowHandle GetHandleFromWindowTitle(WindowSystem& ws, const std::string& title)
{
    // Returns the first window whose title, read up to 4096 characters, matches exactly; 0 means
    // none matched.
    for (WindowHandle h : ws.topLevelWindows())
        if (ws.windowTitle(h, 4096) == title)
            return h;
    return 0;
}

void MakeWindowActive(WindowSystem& ws, WindowHandle h)
{
    if (ws.isMinimized(h))
        ws.restore(h);
    else
        ws.bringToTop(h);
}

void SendKey(WindowSystem& ws, const std::u16string& text)
{
    bool modifierHeld = false;
    for (char16_t c : text) {
        for (const KeyEvent& e : keyEventsOf(ws, c, modifierHeld))
            ws.sendKey(e);
        ws.processMessages();
    }
}

void SendKeyTo(WindowSystem& ws, const std::string& title, const std::u16string& text)
{
    const WindowHandle h = GetHandleFromWindowTitle(ws, title);
    if (h != 0)
        MakeWindowActive(ws, h);
    SendKey(ws, text);
}

// ---- the running handshake

void handshakestart(Settings& settings, const std::function<void(const std::string&)>& log)
{
    settings.FTPIni().WriteString(keys::kRunning, keys::kRunningYes, "yes");
    const std::string count = settings.setting(keys::kRunning, keys::kRunningCount);
    // An empty counter stays empty; the counter is a 16-bit number that wraps.
    const std::string where = std::string(keys::kRunning) + "/" + keys::kRunningCount;
    const std::string next = count.empty() ? "" : std::to_string(toInt16(int64_t{counterValue(count, where, log)} + 1));
    settings.FTPIni().WriteString(keys::kRunning, keys::kRunningCount, next);
}

void handshakeend(Settings& settings)
{
    settings.FTPIni().WriteString(keys::kRunning, keys::kRunningYes, "no");
    settings.FTPIni().WriteString(keys::kRunning, keys::kRunningCount, "0");
}

} // namespace skpush
