// The agenda engine: the e-mail agenda step and the FTP agenda step, each taking the first
// item of its agenda and running what its keyword names until the agenda is empty or the run
// is closing; the deferred downloads; the one-second wait before the main server's log-on.
#pragma once

#include "frame/run.h"
#include "platform/eventloop.h"

#include <cstddef>
#include <optional>

namespace skpush {

class Agenda {
public:
    explicit Agenda(Run& run);

    void whatnextmail();
    void whatnextftp();
    // The FTP downloads marked by the e-mail agenda (and the AWS09 download), at the end of
    // an agenda.
    void deferreddownloads();

    // Enabled once by the end of the e-mail agenda; logs on to the main server.
    Timer Timerlogin;

private:
    void TimerloginTimer();
    bool suspended() const;

    Run& run;
    // Guards of the end of each agenda: a nested step passes the end once more, but the
    // log-on and the end of run start once.
    bool alreadyloggedoff = false;
    bool alreadydonelogin = false;
    bool doneemailagenda = false;
    // The record's item of the e-mail agenda's job under way, until it returns or hands back.
    std::optional<size_t> itemunderway_;
};

} // namespace skpush
