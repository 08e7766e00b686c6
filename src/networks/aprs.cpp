#include "networks/aprs.h"

#include "platform/convert.h"

namespace skpush {

namespace {
// Texts of connection failures that the sender's client reports; each one moves the sender on
// to its next server.
const char* const kAprsFailures[] = {"11001: [11001] Host not found",
                                     "101: You cannot change the RemoteHost at this time. A connection is in progress.",
                                     "10061: [10061] Host not found", "10057: "};

bool isAprsFailure(const std::string& m)
{
    for (const char* f : kAprsFailures)
        if (m == f)
            return true;
    return false;
}
} // namespace

AprsSender::AprsSender(Run& r)
    : Subsystem(r), Timerrotate(r.loop, 10, [this] { TimerrotateTimer(); }),
      watchId_(r.log.watch([this](const std::string& line) { watchlog(line); }))
{
}

AprsSender::~AprsSender() { run.log.unwatch(watchId_); }

void AprsSender::watchlog(const std::string& line)
{
    if (!isAprsFailure(line) || run.st.nowdoingftpuploads)
        return;
    aprserror = toInt16(aprserror + 1);
    rotatingaprs = true;
    clisocketdisconnect();
    run.log.LogDirect("Aprs error count= " + std::to_string(aprserror));
    run.log.LogDirect("Trying next server");
    if (aprserror == 1 || aprserror == 2)
        Timerrotate.setEnabled(true);
}

void AprsSender::TimerrotateTimer()
{
    Timerrotate.setEnabled(false);
    if (aprserror < 2)
        aprsdatasend2();
    else
        aprsdatasend3();
}

void AprsSender::doaprsdatasend()
{
    run.st.doingaprssendingnow = true;
    run.st.doingaprssendingnow2 = true;
    aprsdatasend();
}

void AprsSender::aprsdatasend()
{
    notAvailable("aprsdatasend");
    run.st.doingaprssendingnow = false;
}

void AprsSender::aprsdatasend2() { notAvailable("aprsdatasend2"); }
void AprsSender::aprsdatasend3() { notAvailable("aprsdatasend3"); }

} // namespace skpush
