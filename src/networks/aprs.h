// The APRS/CWOP sender: the station's weather packet to an APRS-IS server over TCP. The agenda
// item starts the connection and waits; the client's events carry the send on (the log-in
// line, the packet line, the disconnect), and the disconnect hands back to the agenda. The
// sender watches the session log for the connection failures its client reports (a connection
// that is not answered within the client's connecting time-out among them) and moves on to the
// next of two fallback servers.
#pragma once

#include "frame/subsystem.h"
#include "platform/addresses.h"
#include "platform/eventloop.h"
#include "platform/tcpclient.h"

#include <cstdint>
#include <functional>
#include <string>

namespace skpush {

class AprsSender : public Subsystem {
public:
    explicit AprsSender(Run& run);
    ~AprsSender() override;

    // Whether the station has an APRS-IS log-in name ("station id").
    static bool hasstation(Settings& settings);
    // The first server of a send: "other hub" when "other hub use" is "yes", else the
    // built-in one, on "other hub port". A port that is not a number raises ConvertError.
    struct Server {
        std::string host;
        int32_t port = 0;
    };
    static Server serversetting(Settings& settings);
    // "other hub port", 23 when empty.
    static int32_t hubportsetting(Settings& settings);

    // "do aprs data send": the agenda waits until the send is over.
    void doaprsdatasend();
    // The first server, then the two fallbacks.
    virtual void aprsdatasend();
    virtual void aprsdatasend2();
    virtual void aprsdatasend3();
    // Sends the packet line.
    void sendaprsdatanow();
    // Drops the connection to the server.
    virtual void clisocketdisconnect();
    void stop() override;

    // ---- the client's events
    void clisocketConnected(int StatusCode, const std::string& Description);
    void clisocketReadyToSend();
    void clisocketDisconnected(int StatusCode, const std::string& Description);
    void clisocketError(int ErrorCode, const std::string& Description);

    TcpClient clisocket;
    // The next server after a failure.
    Timer Timerrotate;
    // Connection failures in this run.
    int16_t aprserror = 0;
    // Switching servers.
    bool rotatingaprs = false;

    // The log-in line as the session log shows it: a passcode other than "-1" is masked.
    static std::string maskedlogin(const std::string& line, const std::string& passcode);

private:
    // The failure detector: a line of the session log that is one of the client's connection
    // failures, before any FTP upload loop has run.
    void watchlog(const std::string& line);
    void TimerrotateTimer();
    // The connection to a fallback server: "other rotate" (2) or "other rotate2" (3).
    void fallback(const char* hostKey, const BuiltinAddress& builtin);
    int32_t hubport();
    // A connection attempt; when it fails and no next server follows, the send is over.
    void attempt(const std::function<void()>& connect);
    // The send is over: the agenda goes on when it started the send.
    void handback();
    // No server took the send; why: the last failure.
    void givenup(const std::string& why);
    // The server of the client, "host:port", for the run's record.
    std::string aprsserver() const;
    // Waits on the event loop; false when the run is closing.
    bool wait(int64_t ms) { return run.loop.waitFor(ms); }

    int watchId_;
    // Within the log-in, packet and disconnect sequence: the next server waits for its end.
    bool sending_ = false;
    // The client's connection is up (from Connected to Disconnected).
    bool connected_ = false;
};

} // namespace skpush
