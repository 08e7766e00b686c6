// The TCP line client on the event loop, against a line server on loopback that greets its
// clients as APRS-IS servers do: connecting returns at once and the events come later on the
// loop, lines go out with one CR LF each, the failures carry the texts callers compare (an
// attempt that is never answered among them), and the events of the client never nest.
#include "netservers.h"
#include "platform/tcpclient.h"

#include <gtest/gtest.h>

namespace skpush::test {
namespace {

// A client on a loop of real time that records its events as lines.
struct RecordedSocket {
    SystemClock clock;
    EventLoop loop{clock};
    TcpClient c{loop};
    std::vector<std::string> events;
    RecordedSocket()
    {
        c.events.onConnected = [this](int code, const std::string& d) {
            events.push_back("connected " + std::to_string(code) + " " + d);
        };
        c.events.onReadyToSend = [this] { events.push_back("ready"); };
        c.events.onDisconnected = [this](int, const std::string&) { events.push_back("disconnected"); };
        c.events.onError = [this](int code, const std::string& d) { events.push_back(TcpClient::message(code, d)); };
    }
    // Runs the loop until `count` events have come (or 5 s have passed).
    void runFor(size_t count)
    {
        for (int i = 0; i < 500 && events.size() < count; ++i)
            loop.waitFor(10);
    }
    std::string failure(const std::function<void()>& call)
    {
        try {
            call();
        } catch (const TcpError& e) {
            return e.what();
        }
        return {};
    }
};

TEST(TcpClient, SendsLinesAndReportsOnTheLoop)
{
    AprsRecorder server;
    RecordedSocket s;
    s.c.Connect("127.0.0.1", server.port());
    EXPECT_TRUE(s.events.empty()) << "connecting returns at once; the events come on the loop";
    s.runFor(2);
    ASSERT_EQ(s.events, (std::vector<std::string>{"connected 0 OK", "ready"}));
    EXPECT_TRUE(s.c.Connected());
    s.c.SendLine("user N0CALL pass -1 vers test 1.0\r\n");
    s.loop.waitFor(50); // the server's greeting and log-in reply arrive meanwhile
    s.c.SendLine("N0CALL>APRS:data");
    s.c.SendLine("\r\n");
    s.c.Disconnect();
    EXPECT_EQ(s.events.size(), 2u) << "the disconnect is reported later";
    s.runFor(3);
    EXPECT_EQ(s.events.back(), "disconnected");
    EXPECT_FALSE(s.c.Connected());
    EXPECT_EQ(server.lines(3), (std::vector<std::string>{"1\tuser N0CALL pass -1 vers test 1.0\\r\\n",
                                                         "1\tN0CALL>APRS:data\\r\\n", "1\t\\r\\n"}));
}

TEST(TcpClient, FailuresCarryTheTextsCallersCompare)
{
    AprsRecorder server;
    RecordedSocket s;
    EXPECT_EQ(s.failure([&] { s.c.Connect("nosuch.invalid", server.port()); }), "11001: [11001] Host not found");
    EXPECT_EQ(s.failure([&] { s.c.Connect("", server.port()); }), "11001: [11001] Host not found");
    EXPECT_EQ(s.failure([&] { s.c.SendLine("data"); }), "10057: ");
    EXPECT_EQ(s.failure([&] { s.c.setRemotePort(0); }), "Not a valid port: 0");
    EXPECT_TRUE(s.events.empty());

    s.c.Connect("127.0.0.1", closedPort());
    s.runFor(1);
    EXPECT_EQ(s.events, std::vector<std::string>{"10061: [10061] Host not found"});

    // While a connection is made or up, the host stays.
    const char* const inProgress = "101: You cannot change the RemoteHost at this time. A connection is in progress.";
    s.c.setRemoteHost("127.0.0.1");
    s.c.setRemotePort(server.port());
    s.c.setConnected(true);
    EXPECT_EQ(s.failure([&] { s.c.setRemoteHost("127.0.0.2"); }), inProgress);
    EXPECT_EQ(s.failure([&] { s.c.Connect("127.0.0.1", server.port()); }), inProgress);
    s.runFor(3);
    EXPECT_EQ(s.failure([&] { s.c.setRemoteHost("127.0.0.2"); }), inProgress);
    EXPECT_EQ(s.failure([&] { s.c.SendLine("one\r\ntwo"); }), "The line holds a line break inside; it was not sent");
    s.c.setConnected(false);
    s.runFor(4);
    EXPECT_EQ(s.events.back(), "disconnected");
    EXPECT_TRUE(server.lines().empty()) << "nothing was sent";
}

// A connection attempt that is never answered fails at the client's connecting time-out (on
// the loop's clock) with the error of a connection that timed out; the client can connect
// again afterwards.
TEST(TcpClient, AnAttemptNeverAnsweredTimesOut)
{
    SilentPort silent;
    VirtualClock clock;
    EventLoop loop{clock};
    TcpClient c{loop};
    std::vector<std::string> events;
    c.events.onConnected = [&](int, const std::string&) { events.push_back("connected"); };
    c.events.onError = [&](int code, const std::string& d) { events.push_back(TcpClient::message(code, d)); };
    c.ConnectTimeoutMs = 5000;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        c.Connect("127.0.0.1", silent.port());
        loop.run();
        EXPECT_EQ(events, std::vector<std::string>(attempt, "10060: [10060] Connection timed out"));
        EXPECT_FALSE(c.Connected());
    }
}

// A handler that waits on the loop while the server closes the connection: the disconnect
// comes after the handler has returned.
TEST(TcpClient, EventsNeverNest)
{
    AprsRecorder server({"--close-after-login"});
    RecordedSocket s;
    s.c.events.onReadyToSend = [&] {
        s.events.push_back("ready begins");
        s.c.SendLine("user N0CALL pass -1");
        s.loop.waitFor(300);
        s.events.push_back(s.c.Connected() ? "ready ends, connected" : "ready ends, closed");
    };
    s.c.Connect("127.0.0.1", server.port());
    s.runFor(4);
    EXPECT_EQ(s.events, (std::vector<std::string>{"connected 0 OK", "ready begins", "ready ends, closed",
                                                  "disconnected"}));
}

} // namespace
} // namespace skpush::test
