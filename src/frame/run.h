// The run context: what every subsystem is handed. The session log, the record of the run,
// the settings, the run-wide state, the event loop, the view, the host, the other subsystems,
// and the hand-backs to the agendas and the end of run.
#pragma once

#include "frame/runrecord.h"
#include "frame/runstate.h"
#include "frame/sessionlog.h"
#include "frame/settings.h"
#include "frame/view.h"
#include "platform/clock.h"
#include "platform/eventloop.h"
#include "platform/host.h"

#include <cstdint>
#include <string>

namespace skpush {

struct Subsystems;

// The hand-backs, implemented by the main form.
class RunControl {
public:
    virtual ~RunControl() = default;
    virtual void whatnextmail() = 0;
    virtual void whatnextftp() = 0;
    virtual void deferreddownloads() = 0;
    virtual void abortprogram() = 0;
    virtual void Close() = 0;
    virtual bool closed() const = 0;
};

class Run {
public:
    Run(RunState& st, Settings& settings, SessionLog& log, RunRecord& record, EventLoop& loop, View& view,
        Host& host, Subsystems& subs, RunControl& control)
        : st(st), settings(settings), log(log), record(record), loop(loop), view(view), host(host), subs(subs),
          control_(control)
    {
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    RunState& st;
    Settings& settings;
    SessionLog& log;
    // The record of the run for machines: every subsystem reports its outcomes there.
    RunRecord& record;
    EventLoop& loop;
    View& view;
    Host& host;
    // The subsystems, for the few operations that hand over to another one.
    Subsystems& subs;

    // ---- the session log and the settings, as the operations use them
    void Log(const std::string& msg) { log.Log(msg); }
    void Log2(const std::string& msg) { log.Log2(msg); }
    SettingsStore& FTPIni() { return settings.FTPIni(); }
    std::string setting(const std::string& section, const std::string& ident)
    {
        return settings.setting(section, ident);
    }
    bool flag(const std::string& section, const std::string& ident) { return settings.flag(section, ident); }
    int32_t number(const std::string& section, const std::string& ident, int32_t def)
    {
        return settings.number(section, ident, def);
    }
    void loadList(StringList& list, const std::string& section) { settings.loadList(list, section); }

    // ---- time
    WallTime now() { return loop.clock().wallNow(); }
    std::string timedate() { return log.timedate(); }

    // ---- the host
    // The heartbeat broadcast to the host program.
    void SendDataMessage(uint16_t lparam, const std::string& s) { host.sendHeartbeat(lparam, s); }
    // Starts a program without waiting for it; greater than 32 on success.
    int ExecuteFile(const std::string& fileName, const std::string& params, const std::string& defaultDir,
                    int showCmd)
    {
        return host.executeFile(fileName, params, defaultDir, showCmd);
    }
    // The running handshake, end part: the host sees that the run is over.
    void handshakeend();

    // ---- the hand-backs
    void whatnextmail() { control_.whatnextmail(); }
    void whatnextftp() { control_.whatnextftp(); }
    void deferreddownloads() { control_.deferreddownloads(); }
    // The end of run (it runs once; later calls only reset what it resets every time).
    void abortprogram() { control_.abortprogram(); }
    // Ends the run at once, without the end of run.
    void Close() { control_.Close(); }
    // The run is closing (Kill, Abort with close, the time-out, the end of run): start no
    // further transfer.
    bool closed() const { return control_.closed(); }

private:
    RunControl& control_;
};

} // namespace skpush
