// Real servers on loopback for the tests: FTP, FTPS (pyftpdlib, ProFTPD, pure-ftpd) and SFTP
// for the uploads, HTTP and HTTPS, an HTTP proxy and an APRS-IS line server for the weather
// networks, SMTP for the e-mails. Each TestServer is one process running a script of
// tests/servers under the system python; see the scripts for their options. A server lives as
// long as its TestServer, and also ends by itself if the test process dies (it watches its
// standard input).
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#ifndef SKPUSH_TEST_SERVERS_DIR
#error "SKPUSH_TEST_SERVERS_DIR must name the folder of the test server scripts"
#endif

extern char** environ;

namespace skpush::test {

namespace detail {

inline const char* const kPython = "/usr/bin/python3";

// One file descriptor, closed when it goes out of scope unless released.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Both ends close on exec, so that no other child of the test process holds them.
inline void makePipe(Fd& readEnd, Fd& writeEnd)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    readEnd = Fd(ends[0]);
    writeEnd = Fd(ends[1]);
}

// Spawns argv[0] with stdin, stdout and stderr on the given descriptors, all signals at their
// defaults and unblocked (as a host starts a program), in a process group of its own when
// newGroup is set, with the environment `env` (nullptr: this process's own).
inline pid_t spawn(const std::vector<std::string>& args, int in, int out, int err, bool newGroup,
                   const std::vector<std::string>* env = nullptr)
{
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (env) {
        for (const auto& e : *env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGPIPE, SIGCHLD})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (newGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), env ? envp.data() : environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    return pid;
}

inline int waitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Runs a program to its end; returns its exit code (-1 if killed) and what it wrote to
// stdout and stderr together.
inline std::pair<int, std::string> runProgram(const std::vector<std::string>& args)
{
    Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC)), outRead, outWrite;
    makePipe(outRead, outWrite);
    const pid_t pid = spawn(args, devnull.get(), outWrite.get(), outWrite.get(), false);
    outWrite.reset();
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(outRead.get(), buf, sizeof buf)) != 0) {
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    const int status = waitFor(pid);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

} // namespace detail

class TestServer {
public:
    // Both FTP servers take [--account USER PASSWORD ROOT]... for more users.
    // ftpserver.py: --root DIR --user U --password P [--tls none|explicit|implicit]
    // [--passive-ports A-B] [--refuse NAME] [--drop-on NAME] [--stall-on NAME]
    // [--no-rename-overwrite] [--anonymous ROOT] [--log FILE] [--certdir DIR]
    static TestServer ftp(const std::vector<std::string>& args) { return TestServer("ftpserver.py", args); }
    // proftpdserver.py: ProFTPD itself. --root DIR --user U --password P
    // [--tls none|explicit|implicit] [--certdir DIR] [--ca DIR] [--port N] [--log FILE]
    // [--tls-log FILE]
    static TestServer proftpd(const std::vector<std::string>& args)
    {
        return TestServer("proftpdserver.py", args);
    }
    // pureftpdserver.py: pure-ftpd itself (needs root). --root DIR --user U --password P
    // [--tls none|explicit] [--certdir DIR] [--no-rename] [--keep-all-files]
    static TestServer pureftpd(const std::vector<std::string>& args)
    {
        return TestServer("pureftpdserver.py", args);
    }
    // sftpserver.py: --root DIR --user U [--password P] [--authorized-key PUBFILE] [--log FILE]
    static TestServer sftp(const std::vector<std::string>& args) { return TestServer("sftpserver.py", args); }
    // sshdserver.py, OpenSSH's own sshd: --root DIR --user U [--password P] [--kbd-only]
    // [--authorized-key PUBFILE]... [--host-key KEYFILE] [--log FILE [--log-level L]];
    // dropConnections() ends every open connection.
    static TestServer sshd(const std::vector<std::string>& args) { return TestServer("sshdserver.py", args); }
    // dropbearserver.py, Debian's dropbear with OpenSSH's sftp-server: --root DIR --user U
    // --password P [--window BYTES] [--log FILE [--log-level L]]; dropConnections() works here too.
    static TestServer dropbear(const std::vector<std::string>& args) { return TestServer("dropbearserver.py", args); }
    void dropConnections() const
    {
        ::kill(pid_, SIGUSR1);
        // The server drops them as soon as the signal arrives; this is ample for that.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // hostileftp.py, a scripted FTP server that misbehaves: [--stall-after-150 NAME]
    // [--close-after-pass] [--endless-reply CMD] [--huge-reply CMD] [--silent-quit]
    // [--max-line N] [--reply-421 connect|CMD] [--log FILE]
    static TestServer hostileFtp(const std::vector<std::string>& args) { return TestServer("hostileftp.py", args); }
    // httpserver.py: [--tls] [--fail PATH] [--big PATH SIZE] [--redirect PATH TO] [--stall PATH]
    // [--status PATH CODE] [--cut PATH] [--endless PATH] [--drip PATH] [--root DIR] [--auth USER PASSWORD]
    // [--date VALUE|none] [--log FILE]
    static TestServer http(const std::vector<std::string>& args) { return TestServer("httpserver.py", args); }
    // aprsserver.py: [--host ADDR] [--port N] [--close-after-login] [--log FILE]
    static TestServer aprs(const std::vector<std::string>& args) { return TestServer("aprsserver.py", args); }
    // proxyserver.py: Debian's tinyproxy on a free port
    static TestServer proxy() { return TestServer("proxyserver.py", {}); }
    // smtpserver.py: --out DIR [--tls none|starttls|implicit] [--user U --password P]
    // [--auth-without-tls] [--refuse-rcpt ADDR] [--certdir DIR]
    static TestServer smtp(const std::vector<std::string>& args) { return TestServer("smtpserver.py", args); }

    TestServer(TestServer&& other) noexcept { take(other); }
    TestServer& operator=(TestServer&& other) noexcept
    {
        if (this != &other) {
            stop();
            take(other);
        }
        return *this;
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    ~TestServer() { stop(); }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }

    // What the server has written to stderr so far (empty while all is well).
    std::string errors() const
    {
        std::ifstream in(errPath_, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // SIGTERM, then SIGKILL to its whole process group if it has not ended within a few
    // seconds; waits for it. Nothing happens for a server already stopped or moved from.
    void stop()
    {
        if (pid_ > 0) {
            stdin_.reset();
            ::kill(pid_, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            int status = 0;
            pid_t r;
            while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (r == 0) {
                ::kill(-pid_, SIGKILL); // with any sftp-server it still runs
                detail::waitFor(pid_);
            }
            pid_ = -1;
        }
        if (!errPath_.empty()) {
            std::remove(errPath_.c_str());
            errPath_.clear();
        }
    }

private:
    TestServer(const std::string& script, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{detail::kPython, "-I", std::string(SKPUSH_TEST_SERVERS_DIR) + "/" + script,
                                      "--stop-on-stdin-eof"};
        argv.insert(argv.end(), args.begin(), args.end());

        std::string tmpl = (std::filesystem::temp_directory_path() / "skpush-server-XXXXXX").string();
        detail::Fd err(::mkostemp(tmpl.data(), O_CLOEXEC));
        if (err.get() < 0)
            throw std::runtime_error(std::string("mkostemp: ") + std::strerror(errno));
        errPath_ = tmpl;
        detail::Fd inRead, outRead, outWrite;
        try {
            detail::makePipe(inRead, stdin_);
            detail::makePipe(outRead, outWrite);
            pid_ = detail::spawn(argv, inRead.get(), outWrite.get(), err.get(), true);
        } catch (...) {
            stop();
            throw;
        }
        outWrite.reset(); // so that its end shows as end of file

        const std::string failure = readPort(outRead.get());
        if (!failure.empty()) {
            const std::string stderrText = errors();
            stop();
            throw std::runtime_error(script + " " + failure + "; its stderr:\n" + stderrText);
        }
    }

    // Reads the server's first line, "PORT <n>"; returns what went wrong, if anything.
    std::string readPort(int fd)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string text;
        size_t nl;
        while ((nl = text.find('\n')) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "did not report its port within 20 s";
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue; // EINTR or time-out: the deadline decides
            char buf[256];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EINTR))
                return "ended before reporting its port";
            if (n > 0)
                text.append(buf, static_cast<size_t>(n));
        }
        const std::string line = text.substr(0, nl);
        if (line.rfind("PORT ", 0) == 0)
            port_ = std::atoi(line.c_str() + 5);
        return port_ > 0 ? std::string() : "reported \"" + line + "\" instead of its port";
    }

    void take(TestServer& other) noexcept
    {
        pid_ = std::exchange(other.pid_, -1);
        port_ = std::exchange(other.port_, 0);
        stdin_ = std::move(other.stdin_);
        errPath_ = std::exchange(other.errPath_, std::string());
    }

    pid_t pid_ = -1;
    int port_ = 0;
    detail::Fd stdin_; // write end of the server's stdin: closing it stops the server
    std::string errPath_;
};

// The lines a server has recorded in its --log file, once there are at least `atLeast` of them
// (a server records what it receives on its own time); what is there after 10 s otherwise.
inline std::vector<std::string> recordedLines(const std::string& path, size_t atLeast = 0)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> lines;
    while (true) {
        lines.clear();
        std::ifstream in(path, std::ios::binary);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        if (lines.size() >= atLeast || std::chrono::steady_clock::now() > deadline)
            return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A loopback port that nothing listens on (it was free a moment ago).
inline int closedPort(const char* address = "127.0.0.1")
{
    detail::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error(std::string("no free port: ") + std::strerror(errno));
    return ntohs(a.sin_port);
}

struct KeyPair {
    std::string privateKey; // encrypted when a pass phrase is given
    std::string publicKey;  // OpenSSH one-line format, for --authorized-key
};

// A fresh key pair made by ssh-keygen, as dir/name and dir/name.pub (replacing any): type
// "rsa" (2048 bits), "ecdsa" or "ed25519"; format "PEM", "PKCS8" or "" for OpenSSH's own.
// ssh-keygen wants an empty pass phrase or one of at least 5 characters.
inline KeyPair makeKeyPair(const std::string& dir, const std::string& name, const std::string& type = "rsa",
                           const std::string& format = "PEM", const std::string& passphrase = "")
{
    const std::string priv = (std::filesystem::path(dir) / name).string();
    KeyPair keys{priv, priv + ".pub"};
    std::filesystem::remove(keys.privateKey);
    std::filesystem::remove(keys.publicKey);
    std::vector<std::string> args{"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "skpush-test", "-f", priv};
    if (type == "rsa")
        args.insert(args.end(), {"-b", "2048"});
    if (!format.empty())
        args.insert(args.end(), {"-m", format});
    const auto [code, output] = detail::runProgram(args);
    if (code != 0 || !std::filesystem::exists(keys.publicKey))
        throw std::runtime_error("ssh-keygen failed (" + std::to_string(code) + "): " + output);
    return keys;
}

inline KeyPair makeRsaKeyPair(const std::string& dir, const std::string& passphrase = "",
                              const std::string& name = "id_rsa")
{
    return makeKeyPair(dir, name, "rsa", "PEM", passphrase);
}

} // namespace skpush::test
