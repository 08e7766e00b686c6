// skpush --check: a look at every server the settings name, before the first run and after a
// change of the settings. It reads a copy of the store, so that nothing there is taken,
// erased or written (and a run that holds the store meanwhile is not disturbed); logs on to
// each server with the run's own clients and the run's trust in certificates and host keys;
// changes into the server's folder; sends nothing else; and prints one line per server: what
// it is, its address (never a password) and how it went. The servers are taken one after
// another, each within its time-out.
#pragma once

#include "frame/settings.h"
#include "platform/clock.h"
#include "platform/eventloop.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace skpush {

class ServerCheck {
public:
    // location: the program folder, with its separator, where the certificate pins and the
    // known host keys are; the lines go to out, a store that cannot be read is told on err.
    ServerCheck(std::string location, std::ostream& out, std::ostream& err);

    // The exit codes of run: every server answered as it should (a certificate or host key
    // seen for the first time and pinned, as a run pins it, counts as such), or nothing is
    // configured; a server did not; the store could not be read (nothing was checked).
    static constexpr int kAllOk = 0;
    static constexpr int kFailed = 1;
    static constexpr int kNoStore = 2;
    // Checks the servers of the store file at storePath; returns the exit code.
    int run(const std::string& storePath);

    // How a server answered, in the words of the line.
    struct Result {
        bool ok = false;
        std::string text;
        std::string address = {}; // where it went, when only the attempt could tell
    };

private:
    struct Target {
        std::string what;    // "main server (FTPS)", "report e-mail SMTP", ...
        std::string address; // [user@]host:port
        std::function<Result()> check;
    };

    // The servers the settings name, in the order a run meets them.
    void readtargets(Settings& settings);
    // A target read by `read` (none: the server is not configured); a setting that cannot be
    // read makes its server's line say so.
    void add(const std::string& what, const std::function<std::optional<Target>()>& read);
    void ftptargets(Settings& settings);
    void mailtargets(Settings& settings);
    void networktargets(Settings& settings);
    void aprstarget(Settings& settings);

    std::string location_;
    std::ostream& out_;
    std::ostream& err_;
    SystemClock clock_;
    EventLoop loop_{clock_};
    std::vector<Target> targets_;
};

} // namespace skpush
