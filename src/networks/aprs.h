// The APRS/CWOP sender: the weather packet to APRS-IS over TCP, with two fallback servers. It
// watches the session log for the connection failures of its client and moves on to the next
// server. This build does not have the sender yet: it says so in the session log and the
// agenda goes on.
#pragma once

#include "frame/subsystem.h"
#include "platform/eventloop.h"

#include <cstdint>
#include <string>

namespace skpush {

class AprsSender : public Subsystem {
public:
    explicit AprsSender(Run& run);
    ~AprsSender() override;

    // "do aprs data send": the agenda waits until the send is over.
    void doaprsdatasend();
    // The first server, then the two fallbacks.
    virtual void aprsdatasend();
    virtual void aprsdatasend2();
    virtual void aprsdatasend3();
    // Drops the connection to the server.
    virtual void clisocketdisconnect() {}

    // The next server after a failure.
    Timer Timerrotate;
    // Connection failures in this run.
    int16_t aprserror = 0;
    // Switching servers.
    bool rotatingaprs = false;

private:
    // The failure detector: a line of the session log that is one of the client's connection
    // failures, before any FTP upload loop has run.
    void watchlog(const std::string& line);
    void TimerrotateTimer();

    int watchId_;
};

} // namespace skpush
