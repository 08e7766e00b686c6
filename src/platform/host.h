// What the run needs of the machine around it: the heartbeat to the host program, starting
// another program, the top-level windows and keyboard (for answering system dialogs), and
// the machine's clock.
#pragma once

#include "platform/clock.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace skpush {

using WindowHandle = uintptr_t;

struct KeyEvent {
    uint8_t vk; // virtual key code
    bool up;
    bool operator==(const KeyEvent&) const = default;
};

// Top-level windows and synthesized key presses. Headless, there are no windows.
class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    // In the order the system enumerates them.
    virtual std::vector<WindowHandle> topLevelWindows() { return {}; }
    virtual std::string windowTitle(WindowHandle, size_t /*maxChars*/) { return {}; }
    virtual bool isMinimized(WindowHandle) { return false; }
    virtual void restore(WindowHandle) {}
    virtual void bringToTop(WindowHandle) {}
    virtual void sendKey(const KeyEvent&) {}
    // The virtual key of a character on the keyboard layout, and whether it needs a modifier;
    // none when the layout has no key for it. The default is the US layout.
    struct LayoutKey {
        uint8_t vk;
        bool needsModifier;
    };
    virtual std::optional<LayoutKey> layoutKey(char16_t c);
    virtual void processMessages() {}
};

class Host {
public:
    virtual ~Host() = default;
    // The heartbeat datagram "SK_MSG <lparam> <text>"; dropped when nobody listens.
    virtual void sendHeartbeat(uint16_t lparam, const std::string& text) = 0;
    // Starts a program without waiting for it; greater than 32 on success.
    virtual int executeFile(const std::string& fileName, const std::string& params, const std::string& defaultDir,
                            int showCmd) = 0;
    virtual WindowSystem& windows() = 0;
    // Sets the machine's clock to t. Returns "" when the system took the time, else the
    // system's reason for refusing it (setting the clock needs a privilege).
    virtual std::string setClock(WallTime t) = 0;
};

class LinuxHost final : public Host {
public:
    // The heartbeat goes to the socket "skpush-heartbeat.sock" in the program folder.
    explicit LinuxHost(std::string location);
    ~LinuxHost() override;
    void sendHeartbeat(uint16_t lparam, const std::string& text) override;
    int executeFile(const std::string& fileName, const std::string& params, const std::string& defaultDir,
                    int showCmd) override;
    WindowSystem& windows() override { return windows_; }
    // clock_settime of the real-time clock.
    std::string setClock(WallTime t) override;

private:
    std::string socketPath_;
    int fd_ = -1;
    WindowSystem windows_;
};

// The payload of a heartbeat datagram.
std::string heartbeatDatagram(uint16_t lparam, const std::string& text);

} // namespace skpush
