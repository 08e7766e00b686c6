#include "networks/aprs.h"

#include "platform/addresses.h"
#include "platform/convert.h"

namespace skpush {

namespace {

const char* const kAprs = "Aprs data send";
const char* const kStationId = "station id";
const char* const kNoPasscode = "-1";
const char* const kNotSent = "Aprs data not sent";
const int32_t kDefaultPort = 23;
// The waits between the log-in and the packet, the packet and the disconnect, and after the
// disconnect: the server takes the log-in before the packet, and the packet before the end.
const int64_t kLoginWaitMs = 2000;
const int64_t kPacketWaitMs = 1000;
const int64_t kDisconnectWaitMs = 100;

// Texts of connection failures that the sender's client reports (an unknown host, a
// connection while one is under way, a refused connection, one that was never answered, a
// send without a connection); each one moves the sender on to its next server.
bool isAprsFailure(const std::string& m)
{
    static const std::string kFailures[] = {TcpClient::kHostNotFound, TcpClient::kInProgress,
                                            TcpClient::message(TcpClient::kRefused, TcpClient::kRefusedText),
                                            TcpClient::message(TcpClient::kTimedOut, TcpClient::kTimedOutText),
                                            TcpClient::kNotConnected};
    for (const std::string& f : kFailures)
        if (m == f)
            return true;
    return false;
}

} // namespace

AprsSender::AprsSender(Run& r)
    : Subsystem(r), clisocket(r.loop), Timerrotate(r.loop, 10, [this] { TimerrotateTimer(); }),
      watchId_(r.log.watch([this](const std::string& line) { watchlog(line); }))
{
    TcpEvents& e = clisocket.events;
    e.onConnected = [this](int c, const std::string& d) { clisocketConnected(c, d); };
    e.onReadyToSend = [this] { clisocketReadyToSend(); };
    e.onDisconnected = [this](int c, const std::string& d) { clisocketDisconnected(c, d); };
    e.onError = [this](int c, const std::string& d) { clisocketError(c, d); };
}

AprsSender::~AprsSender() { run.log.unwatch(watchId_); }

void AprsSender::stop()
{
    Timerrotate.setEnabled(false);
    clisocket.Disconnect();
}

void AprsSender::clisocketdisconnect() { clisocket.Disconnect(); }

// ---- the failure detector and the next server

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
    // The sequence under way ends first (its waits run the loop): the timer fires again.
    if (sending_)
        return;
    Timerrotate.setEnabled(false);
    if (aprserror < 2)
        aprsdatasend2();
    else
        aprsdatasend3();
}

// ---- the connections

void AprsSender::doaprsdatasend()
{
    run.st.doingaprssendingnow = true;
    run.st.doingaprssendingnow2 = true;
    aprsdatasend();
}

int32_t AprsSender::hubport() { return hubportsetting(run.settings); }

int32_t AprsSender::hubportsetting(Settings& settings)
{
    const std::string port = settings.setting(kAprs, "other hub port");
    return port.empty() ? kDefaultPort : StrToInt(port);
}

bool AprsSender::hasstation(Settings& settings) { return !settings.setting(kAprs, kStationId).empty(); }

AprsSender::Server AprsSender::serversetting(Settings& settings)
{
    const int32_t port = hubportsetting(settings);
    return {settings.flag(kAprs, "other hub use") ? settings.setting(kAprs, "other hub") : addressOf(kAprsServerA),
            port};
}

void AprsSender::attempt(const std::function<void()>& connect)
{
    // A failure the detector knows has started the next server meanwhile.
    if (!tryclient(connect) && !Timerrotate.enabled())
        givenup(lastclienterror);
}

void AprsSender::aprsdatasend()
{
    const Server server = serversetting(run.settings);
    const std::string& host = server.host;
    const int32_t port = server.port;
    tryclient([&] { clisocket.setRemotePort(port); });
    tryclient([&] { clisocket.setRemoteHost(host); });
    run.Log("APRS Connecting to: " + host);
    attempt([&] { clisocket.Connect(host, port); });
}

void AprsSender::aprsdatasend2() { fallback("other rotate", kAprsServerA); }
void AprsSender::aprsdatasend3() { fallback("other rotate2", kAprsServerB); }

void AprsSender::fallback(const char* hostKey, const BuiltinAddress& builtin)
{
    const int32_t port = hubport();
    tryclient([&] { clisocket.setRemotePort(port); });
    std::string host = run.setting(kAprs, hostKey);
    if (host.empty())
        host = addressOf(builtin);
    // Not guarded: a refusal here reaches the run's error handler.
    clisocket.setRemoteHost(host);
    run.log.LogDirect("Trying next server, " + host);
    attempt([&] { clisocket.setConnected(true); });
}

void AprsSender::handback()
{
    run.st.doingaprssendingnow = false;
    if (run.st.doingaprssendingnow2)
        run.whatnextmail();
}

std::string AprsSender::aprsserver() const
{
    return hostForUrl(clisocket.RemoteHost()) + ":" + std::to_string(clisocket.RemotePort());
}

void AprsSender::givenup(const std::string& why)
{
    // No disconnect follows a connection that was never made: the agenda goes on from here,
    // on the loop, as it does after a disconnect.
    run.Log(kNotSent);
    run.record.request("aprs", aprsserver(), why.empty() ? kNotSent : std::string(kNotSent) + ": " + why);
    run.loop.post([this] { handback(); });
}

// ---- the session

std::string AprsSender::maskedlogin(const std::string& line, const std::string& passcode)
{
    if (passcode == kNoPasscode)
        return line;
    const std::string shown = " pass " + passcode + " ";
    const size_t at = line.find(shown);
    if (at == std::string::npos)
        return line;
    return line.substr(0, at) + " pass **** " + line.substr(at + shown.size());
}

void AprsSender::clisocketConnected(int, const std::string&)
{
    connected_ = true;
    run.Log("Aprs connected");
    run.Log("sending pass command");
    const std::string station = run.setting(kAprs, kStationId);
    const std::string version = run.setting(kAprs, "SK version");
    std::string passcode = run.setting(kAprs, "ham call sign");
    if (passcode.empty())
        passcode = kNoPasscode;
    const std::string login = "user " + station + " pass " + passcode + " vers sk-relay " + version;
    run.Log(maskedlogin(login, passcode));
    tryclient([&] { clisocket.SendLine(login + "\r\n"); });
}

void AprsSender::clisocketReadyToSend()
{
    sending_ = true;
    struct Done {
        bool& f;
        ~Done() { f = false; }
    } done{sending_};
    if (!wait(kLoginWaitMs))
        return;
    run.Log("Sending the aprs data now");
    sendaprsdatanow();
    if (!wait(kPacketWaitMs))
        return;
    run.Log("Disconnecting from the aprs server now");
    tryclient([&] { clisocket.Disconnect(); });
}

void AprsSender::sendaprsdatanow()
{
    const std::string data = run.setting(kAprs, "data");
    run.Log("APRS data send: " + data);
    const bool sent = tryclient([&] { clisocket.SendLine(data + "\r\n"); });
    run.record.request("aprs", aprsserver(), sent ? "" : lastclienterror);
}

void AprsSender::clisocketDisconnected(int, const std::string&)
{
    connected_ = false;
    // A failure during the send has started the next server: that one ends the send.
    const bool nextServer = Timerrotate.enabled();
    if (!wait(kDisconnectWaitMs))
        return;
    run.Log("APRS disconnected");
    if (!nextServer)
        handback();
}

void AprsSender::clisocketError(int ErrorCode, const std::string& Description)
{
    run.Log("Error connecting to aprs server");
    // The client's text: the detector knows the refused connection by it.
    run.Log(TcpClient::message(ErrorCode, Description));
    // A broken connection ends with its disconnect; one that was never made ends here,
    // unless the next server is on its way.
    if (!connected_ && !Timerrotate.enabled())
        givenup(TcpClient::message(ErrorCode, Description));
}

} // namespace skpush
