// The APRS sender in whole runs against APRS-IS line servers on loopback: the log-in and packet
// lines on the wire and in the log, the hand-back to the agenda, the fallback servers after the
// failures the detector knows (a server that never answers among them), the end of a send that
// found no server, and waits that run the event loop.
#include "netservers.h"
#include "networks/aprs.h"

#include <gtest/gtest.h>

namespace skpush::test {
namespace {

const char* const kAprs = "Aprs data send";
const char* const kPacket = "CW1234>APRS,TCPIP*:@121500z5150.00N/00200.00W_225/003g005t055r000p000P000h81b10124";

// A run that sends the station's packet; the servers are the test's.
struct AprsRun {
    FormHarness h{FormHarness::Real};
    AprsRun(int port, const std::string& hub = "127.0.0.1")
    {
        h.set(kAprs, "station id", "CW1234");
        h.set(kAprs, "SK version", "9.29");
        h.set(kAprs, "data", kPacket);
        h.set(kAprs, "other hub use", "yes");
        h.set(kAprs, "other hub", hub);
        h.set(kAprs, "other hub port", std::to_string(port));
    }
};

std::vector<std::string> onConnection(int n, const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const auto& l : lines)
        out.push_back(std::to_string(n) + "\t" + l + "\\r\\n");
    return out;
}

// The log-in line carries the passcode ("-1" when none is set), which the log masks; the
// packet follows, then the disconnect, and the agenda goes on with its next item.
TEST(Aprs, SendsTheLoginAndThePacketThenTheAgendaGoesOn)
{
    struct Case {
        const char* passcode;
        const char* data;
        const char* wire;   // the log-in line on the wire
        const char* logged; // and in the session log
    } cases[] = {
        {"", kPacket, "user CW1234 pass -1 vers sk-relay 9.29", "user CW1234 pass -1 vers sk-relay 9.29"},
        {"17435", kPacket, "user CW1234 pass 17435 vers sk-relay 9.29", "user CW1234 pass **** vers sk-relay 9.29"},
        {"", "", "user CW1234 pass -1 vers sk-relay 9.29", "user CW1234 pass -1 vers sk-relay 9.29"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.passcode) + "/" + c.data);
        AprsRecorder server;
        AprsRun r(server.port());
        r.h.set(kAprs, "ham call sign", c.passcode);
        r.h.set(kAprs, "data", c.data);
        r.h.add("Agenda email", {"do aprs data send", "doftpdown"});
        r.h.run();
        EXPECT_EQ(server.lines(2), onConnection(1, {c.wire, c.data}));
        EXPECT_TRUE(loggedInOrder(r.h, {"Aprs data sending now.....", "APRS Connecting to: 127.0.0.1",
                                        "Aprs connected", "sending pass command", c.logged,
                                        "Sending the aprs data now", std::string("APRS data send: ") + c.data,
                                        "Disconnecting from the aprs server now", "APRS disconnected", "doftpdown",
                                        "Finshed email agenda"}));
        EXPECT_FALSE(r.h.st().doingaprssendingnow);
        if (*c.passcode) {
            for (const auto& l : r.h.view.log)
                EXPECT_EQ(l.find(c.passcode), std::string::npos) << l;
        }
    }
}

// The failures the detector knows move the send to the next server, at most twice; a send
// that finds no server ends with a line and the agenda goes on. Once an FTP upload loop has
// run, the detector sleeps.
TEST(Aprs, FallbackServers)
{
    // The working server listens on 127.0.0.2 only: the same port on 127.0.0.1 refuses, and
    // on 127.0.0.3 never answers.
    AprsRecorder server({"--host", "127.0.0.2"});
    SilentPort silent("127.0.0.3", server.port());
    const std::string refused = "10061: [10061] Host not found";
    const std::string notFound = "11001: [11001] Host not found";
    const std::string timedOut = "10060: [10060] Connection timed out";
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> settings;
        const char* serverA; // the built-in servers, through the environment
        const char* serverB;
        bool afterUploads;
        std::vector<std::string> lines; // in order
        bool delivered;
    } cases[] = {
        {"unknown primary, first fallback",
         {{"other hub", "nosuch.invalid"}, {"other rotate", "127.0.0.2"}},
         "127.0.0.1", "127.0.0.1", false,
         {"APRS Connecting to: nosuch.invalid", notFound, "Aprs error count= 1", "Trying next server",
          "Trying next server, 127.0.0.2", "Aprs connected", "APRS disconnected", "Finshed email agenda"},
         true},
        {"refused primary, first fallback",
         {{"other rotate", "127.0.0.2"}},
         "127.0.0.1", "127.0.0.1", false,
         {"APRS Connecting to: 127.0.0.1", "Error connecting to aprs server", refused, "Aprs error count= 1",
          "Trying next server", "Trying next server, 127.0.0.2", "Aprs connected", "APRS disconnected",
          "Finshed email agenda"},
         true},
        {"primary never answers, first fallback",
         {{"other hub", "127.0.0.3"}, {"other rotate", "127.0.0.2"}},
         "127.0.0.1", "127.0.0.1", false,
         {"APRS Connecting to: 127.0.0.3", "Error connecting to aprs server", timedOut, "Aprs error count= 1",
          "Trying next server", "Trying next server, 127.0.0.2", "Aprs connected", "APRS disconnected",
          "Finshed email agenda"},
         true},
        {"built-in servers as fallbacks",
         {{"other hub", "nosuch.invalid"}},
         "127.0.0.1", "127.0.0.2", false,
         {notFound, "Aprs error count= 1", "Trying next server, 127.0.0.1", refused, "Aprs error count= 2",
          "Trying next server", "Trying next server, 127.0.0.2", "Aprs connected", "APRS disconnected",
          "Finshed email agenda"},
         true},
        {"no server found",
         {{"other hub", "nosuch.invalid"}, {"other rotate", "127.0.0.1"}, {"other rotate2", "127.0.0.3"}},
         "127.0.0.2", "127.0.0.2", false,
         {notFound, "Aprs error count= 1", "Trying next server, 127.0.0.1", refused, "Aprs error count= 2",
          "Trying next server, 127.0.0.3", timedOut, "Aprs error count= 3", "Trying next server",
          "Aprs data not sent", "Finshed email agenda"},
         false},
        {"other hub not used with Yes",
         {{"other hub use", "Yes"}, {"other hub", "nosuch.invalid"}},
         "127.0.0.2", "127.0.0.1", false,
         {"APRS Connecting to: 127.0.0.2", "Aprs connected", "APRS disconnected", "Finshed email agenda"},
         true},
        {"after an FTP upload loop",
         {{"other hub", "nosuch.invalid"}, {"other rotate", "127.0.0.2"}},
         "127.0.0.2", "127.0.0.2", true,
         {"APRS Connecting to: nosuch.invalid", notFound, "Aprs data not sent", "Finshed email agenda"},
         false},
    };
    size_t received = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv a("SKPUSH_APRS_SERVER_A", c.serverA), b("SKPUSH_APRS_SERVER_B", c.serverB);
        AprsRun r(server.port());
        for (const auto& [key, value] : c.settings)
            r.h.set(kAprs, key, value);
        r.h.st().nowdoingftpuploads = c.afterUploads;
        r.h.add("Agenda email", {"do aprs data send"});
        r.h.run();
        EXPECT_TRUE(loggedInOrder(r.h, c.lines));
        if (c.delivered)
            received += 2;
        EXPECT_EQ(server.lines(received).size(), received);
        const bool rotates = std::find(c.lines.begin(), c.lines.end(), "Aprs error count= 1") != c.lines.end();
        EXPECT_EQ(r.h.loggedStartingWith("Aprs error count"), rotates);
    }
}

// The waits between the lines run the event loop: timers fire during them, and a run that
// closes meanwhile sends nothing more.
TEST(Aprs, WaitsRunTheEventLoop)
{
    AprsRecorder server;
    AprsRun r(server.port());
    r.h.add("Agenda email", {"do aprs data send"});
    std::vector<std::string> seen; // the last log line each time the probe fired
    Timer probe(r.h.loop, 250, [&] { seen.push_back(r.h.view.log.back()); });
    probe.setEnabled(true);
    r.h.run();
    const std::string login = "user CW1234 pass -1 vers sk-relay 9.29";
    EXPECT_NE(std::find(seen.begin(), seen.end(), login), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::string("APRS data send: ") + kPacket), seen.end());

    AprsRecorder other;
    AprsRun killed(other.port());
    killed.h.add("Agenda email", {"do aprs data send"});
    killed.h.form->log().watch([&](const std::string& line) {
        if (line == login)
            killed.h.form->Button4Click();
    });
    killed.h.run();
    EXPECT_TRUE(killed.h.form->closed());
    EXPECT_FALSE(killed.h.logged("Sending the aprs data now"));
    EXPECT_EQ(other.lines(1), onConnection(1, {login}));
}

} // namespace
} // namespace skpush::test
