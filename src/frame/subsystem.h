// A subsystem of the run: one job of the program (the main server, the other servers, the
// weather networks, APRS, e-mail, downloads, the connection, the clock). It owns its clients,
// timers, handlers and busy flags, reads the settings only it uses, and reaches the rest of
// the run through the run context.
#pragma once

#include "frame/run.h"
#include "platform/transfer.h"

#include <memory>
#include <string>
#include <vector>

namespace skpush {

class Subsystem {
public:
    explicit Subsystem(Run& run) : run(run) {}
    virtual ~Subsystem() = default;
    Subsystem(const Subsystem&) = delete;
    Subsystem& operator=(const Subsystem&) = delete;

    // Stops what the subsystem is doing: every call of its clients under way returns. The
    // overall time-out asks each subsystem in turn.
    virtual void stop() {}

protected:
    // Calls a client; its error is logged with its message and the operation goes on.
    // Returns whether the call succeeded; the message of a failure stays in lastclienterror
    // (for the run's record).
    template <typename Call>
    bool tryclient(const Call& call)
    {
        try {
            call();
            lastclienterror.clear();
            return true;
        } catch (const ClientError& e) {
            logclienterror(e);
            lastclienterror = e.what();
            return false;
        }
    }
    // A client's error in the session log: its message, and what the user can do about it.
    void logclienterror(const ClientError& e)
    {
        run.Log(e.what());
        if (!e.advice.empty())
            run.Log(e.advice);
    }

    Run& run;
    // The message of the last call of tryclient that failed; empty after one that succeeded.
    std::string lastclienterror;
};

class MainServer;
class OtherServers;
class StationNetworks;
class AprsSender;
class Mail;
class Downloads;
class Connection;
class ClockSync;

// The subsystems of a run, owned by the main form. A test may put a fake in the place of one
// before the run starts; the others find it here, so nothing keeps a reference to a subsystem.
struct Subsystems {
    Subsystems();
    ~Subsystems();
    Subsystems(const Subsystems&) = delete;
    Subsystems& operator=(const Subsystems&) = delete;

    std::unique_ptr<MainServer> mainserver;
    std::unique_ptr<OtherServers> otherservers;
    std::unique_ptr<StationNetworks> networks;
    std::unique_ptr<AprsSender> aprs;
    std::unique_ptr<Mail> mail;
    std::unique_ptr<Downloads> downloads;
    std::unique_ptr<Connection> connection;
    std::unique_ptr<ClockSync> clocksync;

    // Every subsystem in the order the overall time-out stops them: the main server's
    // clients first, then the downloads, the clock, the networks and the mailers.
    std::vector<Subsystem*> all() const;
};

} // namespace skpush
