#include "platform/host.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

extern char** environ;

namespace skpush {

std::string heartbeatDatagram(uint16_t lparam, const std::string& text)
{
    return "SK_MSG " + std::to_string(lparam) + " " + text;
}

std::optional<WindowSystem::LayoutKey> WindowSystem::layoutKey(char16_t c)
{
    if (c >= 'a' && c <= 'z')
        return LayoutKey{static_cast<uint8_t>(c - 'a' + 'A'), false};
    if (c >= 'A' && c <= 'Z')
        return LayoutKey{static_cast<uint8_t>(c), true};
    if (c >= '0' && c <= '9')
        return LayoutKey{static_cast<uint8_t>(c), false};
    if (c == ' ')
        return LayoutKey{0x20, false};
    // The shifted digits, then the punctuation keys of the US layout: plain and shifted.
    static const char16_t kShiftedDigits[] = u")!@#$%^&*(";
    for (int d = 0; d < 10; ++d)
        if (c == kShiftedDigits[d])
            return LayoutKey{static_cast<uint8_t>('0' + d), true};
    static const struct {
        char16_t plain, shifted;
        uint8_t vk;
    } kOem[] = {{u';', u':', 0xBA}, {u'=', u'+', 0xBB}, {u',', u'<', 0xBC}, {u'-', u'_', 0xBD},
                {u'.', u'>', 0xBE}, {u'/', u'?', 0xBF}, {u'`', u'~', 0xC0}, {u'[', u'{', 0xDB},
                {u'\\', u'|', 0xDC}, {u']', u'}', 0xDD}, {u'\'', u'"', 0xDE}};
    for (const auto& k : kOem) {
        if (c == k.plain)
            return LayoutKey{k.vk, false};
        if (c == k.shifted)
            return LayoutKey{k.vk, true};
    }
    return std::nullopt;
}

LinuxHost::LinuxHost(std::string location) : socketPath_(std::move(location) + "skpush-heartbeat.sock") {}

LinuxHost::~LinuxHost()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void LinuxHost::sendHeartbeat(uint16_t lparam, const std::string& text)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof addr.sun_path)
        return;
    std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    if (fd_ < 0)
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    const std::string msg = heartbeatDatagram(lparam, text);
    // Non-blocking: a host that does not listen, or does not keep up, never holds the run up.
    [[maybe_unused]] ssize_t n =
        ::sendto(fd_, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

int LinuxHost::executeFile(const std::string& fileName, const std::string& params, const std::string& defaultDir,
                           int /*showCmd*/)
{
    std::vector<std::string> args{fileName};
    size_t i = 0;
    while (i < params.size()) {
        while (i < params.size() && params[i] == ' ')
            ++i;
        size_t j = i;
        while (j < params.size() && params[j] != ' ')
            ++j;
        if (j > i)
            args.push_back(params.substr(i, j - i));
        i = j;
    }
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!defaultDir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, defaultDir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    pid_t pid;
    const int rc = ::posix_spawn(&pid, fileName.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The shell's codes: 2 file not found, 3 path not found, 5 access denied.
    switch (rc) {
    case 0:
        return 42;
    case ENOENT:
        return 2;
    case ENOTDIR:
        return 3;
    case EACCES:
    case EPERM:
        return 5;
    default:
        return 0;
    }
}

std::string LinuxHost::setClock(WallTime t)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000;
        --ts.tv_sec;
    }
    if (::clock_settime(CLOCK_REALTIME, &ts) == 0)
        return {};
    const int err = errno;
    std::string why = std::strerror(err);
    if (err == EPERM)
        why += " (setting the clock needs the CAP_SYS_TIME privilege)";
    return why;
}

} // namespace skpush
