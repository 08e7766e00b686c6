// The weather-network posts in whole runs against a recording HTTP server on loopback (and
// Debian's tinyproxy): every operation's request and event lines, the error records, the
// missed-data resend, the lightning request, the connection settings, the formatted mode,
// replies that never end, the run's record, and no password in any log.
#include "netservers.h"
#include "networks/networks.h"
#include "runrecordquery.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace skpush::test {
namespace {

namespace fs = std::filesystem;

const char* const kUrls = "Weather wunderground url";

// A run of the real posts, with "ftplog.txt" and the full log kept.
struct NetworkRun {
    FormHarness h{FormHarness::Real};
    NetworkRun()
    {
        h.touch("ftplog.txt");
        h.set("FTP", "Log file", "yes");
    }
    void agenda(const std::vector<std::string>& items) { h.add("Agenda email", items); }
    // Whether the text shows up in the session log or in a log file of the run.
    bool anywhere(const std::string& text)
    {
        for (const auto& l : h.view.log)
            if (l.find(text) != std::string::npos)
                return true;
        return readBytes(h.dir.file("ftplog.txt")).find(text) != std::string::npos ||
               readBytes(h.dir.file("ftplogfull.txt")).find(text) != std::string::npos;
    }
    // The line after the error record's first line in "ftplog.txt" ("" when there is none).
    std::string recordTime(const std::string& first)
    {
        const auto lines = h.lines("ftplog.txt");
        const auto it = std::find(lines.begin(), lines.end(), first);
        return it == lines.end() || it + 1 == lines.end() ? std::string() : *(it + 1);
    }
};

// Every operation sends the URL the host stored and logs its client's lines; a failed one is
// logged and recorded in "ftplog.txt" (not counted), and the agenda goes on.
TEST(Networks, EveryPostSendsItsUrlAndLogsItsEvents)
{
    HttpRecorder server({"--fail", "/broken"});
    struct Case {
        const char* item;
        const char* section;
        const char* key;
        std::vector<std::string> lines; // after a good request, in order
        const char* errorSuffix;
    } cases[] = {
        {"dowunderground", kUrls, "url", {"Wunderground connected status: OK", "OK", "Wunderground complete"},
         " with Wunderground"},
        {"do formated mime http get", "Formated upload", "MIME Url",
         {"Wunderground connected status: OK", "OK", "Wunderground complete"}, " with Wunderground"},
        {"donetwork", kUrls, "urlnetwork", {"Network connected status: OK", "OK", "Network complete"},
         " with Network send"},
        {"doweatherbug", kUrls, "url weatherbug",
         {"weather bug connected status: OK", "OK", "weather bug complete"}, " with weather bug"},
        {"dowundergroundawekas", kUrls, "urlawekas", {"Awekas connected status: OK", "OK", "Awekas complete"},
         " with Awekas"},
        {"dowundergroundweddal", kUrls, "urlweddal", {"wedaal connected status: OK", "OK", "wedaal complete"},
         " with wedaal"},
        {"dohamweather", "Hamweather url", "url",
         {"Hamweather connected status: OK", "Hamweather complete", "Ham weather data sent 80"}, " with Hamweather"},
    };
    for (const Case& c : cases) {
        for (const char* path : {"/post", "/broken"}) {
            SCOPED_TRACE(std::string(c.item) + " " + path);
            NetworkRun r;
            const size_t before = server.targets().size();
            const std::string query = std::string("?ID=KDEMO1&PASSWORD=secret&tempf=55.2");
            r.h.set(c.section, c.key, server.url(path + query));
            // The formatted URL is two values put together.
            if (std::string(c.key) == "MIME Url") {
                r.h.set(c.section, c.key, server.url(path));
                r.h.set(c.section, "MIME Url data", query);
            }
            r.h.set(kUrls, "latest data missed", "yes");
            r.agenda({c.item});
            r.h.run();
            const auto targets = server.targets();
            ASSERT_EQ(targets.size(), before + 1);
            EXPECT_EQ(targets.back(), path + query);
            EXPECT_TRUE(r.h.logged("Finshed email agenda"));
            EXPECT_FALSE(r.anywhere("secret"));
            const std::string failure = "500 Internal Server Error";
            const std::string record = "Error " + failure + c.errorSuffix;
            if (std::string(path) == "/post") {
                EXPECT_TRUE(loggedInOrder(r.h, c.lines));
                EXPECT_FALSE(r.h.logged(failure));
                EXPECT_TRUE(r.recordTime(record).empty());
            } else {
                EXPECT_TRUE(loggedInOrder(r.h, {c.lines[0], failure, failure}));
                EXPECT_FALSE(r.h.loggedStartingWith("Ham weather data sent"));
                EXPECT_EQ(r.recordTime(record).rfind("Error occured at:", 0), 0u);
                EXPECT_NE(r.recordTime(record).substr(17, 1), " ");
                EXPECT_EQ(r.h.get("FTP error count", "number"), "");
            }
            // Every Wunderground post writes that no data is missing.
            const bool wunderground = c.lines[0] == "Wunderground connected status: OK";
            EXPECT_EQ(r.h.get(kUrls, "latest data missed"), wunderground ? "no" : "yes");
        }
    }
}

// The missed-data file: its URLs go out instead of the current one, in file order; afterwards
// it holds exactly the lines that did not go out (and what the host added meanwhile), and it
// goes when nothing is left. Each request holds the agenda.
TEST(Networks, MissedDataIsResentAndOnlyTheFailedLinesStay)
{
    HttpRecorder server({"--fail", "/broken"});
    NetworkRun r;
    const std::string data = r.h.dir.path + "data";
    fs::create_directories(data);
    const std::string missed = data + "/misseddatawu2.txt";
    const std::string url1 = server.url("/missed?n=1&PASSWORD=secret");
    const std::string url2 = server.url("/broken?n=2&PASSWORD=secret");
    const std::string url3 = server.url("/missed?n=3&PASSWORD=secret");
    const std::string added = server.url("/missed?n=4&PASSWORD=secret");
    writeBytes(missed, "----------\r\n" + url1 + "\r\n\r\n----------\r\n" + url2 + "\r\n" + url3 + "\r\n  \r\n----------\r\n");
    r.h.set("New datafiles location", "location", data);
    r.h.set(kUrls, "url", server.url("/current"));
    r.h.set(kUrls, "url lightning", server.url("/lightning"));
    r.h.set("Connections", "wunderground lightning", "yes");
    r.agenda({"dowunderground"});
    std::vector<bool> held;
    r.h.form->log().watch([&](const std::string& line) {
        if (line == "Wunderground connected status: OK")
            held.push_back(r.h.st().httpdownloading2);
        // The host adds a line while the resend is under way.
        if (line.rfind("Wunderground missed data logged", 0) == 0 && held.size() == 1)
            appendTextLines(missed, {"----------", added});
    });
    r.h.run();

    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/missed?n=1&PASSWORD=secret", "/broken?n=2&PASSWORD=secret",
                                                          "/missed?n=3&PASSWORD=secret", "/lightning"}));
    EXPECT_TRUE(r.h.logged("Wunderground missed data logged " + server.url("/missed?n=1&PASSWORD=****")));
    EXPECT_TRUE(r.h.logged("Wunderground missed data logged " + server.url("/missed?n=3&PASSWORD=****")));
    EXPECT_TRUE(r.h.logged("500 Internal Server Error"));
    EXPECT_EQ(readBytes(missed), url2 + "\r\n" + added + "\r\n");
    EXPECT_EQ(held, (std::vector<bool>{true, true, true, false}));
    EXPECT_FALSE(r.h.st().httpdownloading2);
    EXPECT_FALSE(r.anywhere("secret"));

    // Only separators and empty lines: nothing goes out, not even the current URL, and the
    // file goes.
    NetworkRun empty;
    writeBytes(empty.h.dir.file("misseddatawu2.txt"), "----------\r\n\r\n----------\r\n");
    empty.h.set(kUrls, "url", server.url("/current"));
    empty.agenda({"dowunderground"});
    empty.h.run();
    EXPECT_EQ(server.targets().size(), 4u);
    EXPECT_FALSE(fs::exists(empty.h.dir.file("misseddatawu2.txt")));

    // A server that cannot be reached: the first line fails, the others are not tried, and
    // all of them stay.
    NetworkRun down;
    const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort());
    writeTextLines(down.h.dir.file("misseddatawu2.txt"), {refused + "/a", refused + "/b"});
    down.agenda({"dowunderground"});
    down.h.run();
    EXPECT_EQ(std::count_if(down.h.view.log.begin(), down.h.view.log.end(),
                            [](const std::string& l) { return l.rfind("Failed to connect", 0) == 0; }),
              2); // the error event's line and the operation's
    EXPECT_EQ(down.h.lines("misseddatawu2.txt"), (std::vector<std::string>{refused + "/a", refused + "/b"}));
}

// Port, proxy and lightning settings: flags are on only when exactly "yes"; the URL's own
// port wins, else the port setting; through a proxy the setting is the proxy's port.
TEST(Networks, ConnectionSettings)
{
    HttpRecorder server;
    HttpRecorder tls({"--tls"});
    TestServer proxy = TestServer::proxy();
    const std::string S = std::to_string(server.port()), P = std::to_string(proxy.port());
    struct Setting {
        std::string section, key, value;
    };
    struct Case {
        const char* name;
        const char* item;
        std::vector<Setting> settings;
        std::vector<std::string> targets;
        bool viaProxy;
        std::string logged;
    } cases[] = {
        {"proxy", "dowunderground",
         {{"Connections", "wunderground proxy server use", "yes"},
          {"Connections", "wunderground proxy server", "127.0.0.1"},
          {"Connections", "wunderground port", P}},
         {"/wu"}, true, "Wunderground complete"},
        {"proxy not on with Yes", "dowunderground",
         {{"Connections", "wunderground proxy server use", "Yes"},
          {"Connections", "wunderground proxy server", "127.0.0.1"}},
         {"/wu"}, false, "Wunderground complete"},
        {"AWEKAS proxy", "dowundergroundawekas",
         {{"Connections", "wunderground proxy server useawekas", "yes"},
          {"Connections", "wunderground proxy serverawekas", "127.0.0.1"},
          {"Connections", "wunderground portawekas", P}},
         {"/awekas"}, true, "Awekas complete"},
        {"port setting for a URL without one", "dowunderground",
         {{"Connections", "wunderground port", S}, {kUrls, "url", "http://127.0.0.1/no-port"}},
         {"/no-port"}, false, "Wunderground complete"},
        {"HamWeather port", "dohamweather",
         {{"Connections", "hamweather port", S}, {"Hamweather url", "url", "http://127.0.0.1/ham"}},
         {"/ham"}, false, "Ham weather data sent " + S},
        {"lightning", "dowunderground", {{"Connections", "wunderground lightning", "yes"}}, {"/wu", "/lightning"},
         false, "Wunderground complete"},
        {"lightning not on with Yes", "dowunderground", {{"Connections", "wunderground lightning", "Yes"}}, {"/wu"},
         false, "Wunderground complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkRun r;
        const size_t before = server.requests().size();
        r.h.set(kUrls, "url", server.url("/wu"));
        r.h.set(kUrls, "urlawekas", server.url("/awekas"));
        r.h.set(kUrls, "url lightning", server.url("/lightning"));
        for (const auto& s : c.settings)
            r.h.set(s.section, s.key, s.value);
        r.agenda({c.item});
        r.h.run();
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + c.targets.size());
        for (size_t i = 0; i < c.targets.size(); ++i) {
            EXPECT_EQ(requests[before + i].target, c.targets[i]);
            EXPECT_EQ(requests[before + i].header("Via").find("skpush-test-proxy") != std::string::npos, c.viaProxy);
        }
        EXPECT_TRUE(r.h.logged(c.logged));
    }

    // HTTPS, and the formatted mode that stays on for the rest of the run.
    NetworkRun r;
    r.h.set(kUrls, "urlnetwork", tls.url("/network?x=1"));
    r.h.set(kUrls, "url", server.url("/plain"));
    r.h.set("Formated upload", "MIME Url", server.url("/formatted?"));
    r.h.set("Formated upload", "MIME Url data", "a=1");
    r.agenda({"donetwork", "do formated mime http get", "dowunderground"});
    r.h.run();
    EXPECT_EQ(tls.targets(), std::vector<std::string>{"/network?x=1"});
    EXPECT_TRUE(loggedInOrder(r.h, {"Network connected status: OK", "OK", "Network complete"}));
    const auto targets = server.targets();
    EXPECT_EQ(std::vector<std::string>(targets.end() - 2, targets.end()),
              (std::vector<std::string>{"/formatted?a=1", "/formatted?a=1"}));
}

// A reply that never ends fails at the size limit of a post's reply, one that drips at the
// request's time limit; each is logged and recorded, and the agenda goes on. The record names
// the port each post went to (the URL's own, else the port setting), and no password of its
// URL (AWEKAS keeps it in the second field of "val").
TEST(Networks, RepliesWithoutEndFailAndTheRecordShowsWhatWasSent)
{
    HttpRecorder server({"--endless", "/endless", "--drip", "/drip"});
    const std::string S = std::to_string(server.port());
    NetworkRun r;
    r.h.subs().networks->httpwunderground.TimeLimit = 1;
    r.h.set("Connections", "wunderground port", S);
    r.h.set("Connections", "hamweather port", S);
    r.h.set(kUrls, "url weatherbug", "http://127.0.0.1/endless?ID=K1&PASSWORD=secret");
    r.h.set(kUrls, "urlawekas", server.url("/drip?val=station;secretmd5;13.06.2026;10:14"));
    r.h.set("Hamweather url", "url", "http://127.0.0.1/ham?pass=secret");
    r.agenda({"doweatherbug", "dowundergroundawekas", "dohamweather"});
    r.h.run();
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/endless?ID=K1&PASSWORD=secret",
                                                          "/drip?val=station;secretmd5;13.06.2026;10:14",
                                                          "/ham?pass=secret"}));
    const std::string tooLong = "The reply is longer than 65536 bytes, more than a reply of its kind holds: stopped";
    const std::string timedOut = "Timed out: the request took longer than 1 seconds in all";
    EXPECT_TRUE(loggedInOrder(r.h, {tooLong, "dowundergroundawekas", timedOut, "dohamweather", "Ham weather data sent " + S}));
    EXPECT_EQ(r.recordTime("Error " + tooLong + " with weather bug").rfind("Error occured at:", 0), 0u);
    EXPECT_EQ(r.recordTime("Error " + timedOut + " with Awekas").rfind("Error occured at:", 0), 0u);
    EXPECT_FALSE(r.anywhere("secret"));
    r.h.form->FormDestroy();
    const std::string record = r.h.dir.file(kRunRecordFile);
    EXPECT_EQ(recordValues(record, {kItems, "[(q['target'], q['result'], q.get('error', '')) for q in d['requests']]"}),
              (std::vector<std::string>{
                  "email:doweatherbug=failed email:dowundergroundawekas=failed email:dohamweather=done",
                  R"([["http://127.0.0.1:)" + S + R"(/endless?ID=K1&PASSWORD=****", "failed", ")" + tooLong + R"("], )"
                  R"(["http://127.0.0.1:)" + S + R"(/drip?val=station;****;13.06.2026;10:14", "failed", ")" + timedOut + R"("], )"
                  R"(["http://127.0.0.1:)" + S + R"(/ham?pass=****", "ok", ""]])"}));
    EXPECT_EQ(readBytes(record).find("secret"), std::string::npos);
}

// A host that cannot be found is logged and the agenda goes on (it is no APRS failure); a port
// setting that is not a number ends the run through the error handler.
TEST(Networks, FailuresOfTheRun)
{
    NetworkRun r;
    r.h.set(kUrls, "url", "http://nosuch.invalid/wu?PASSWORD=secret");
    r.h.set(kUrls, "urlnetwork", "http://nosuch.invalid/net");
    r.agenda({"dowunderground", "donetwork"});
    r.h.run();
    EXPECT_TRUE(loggedInOrder(r.h, {"Could not resolve host: nosuch.invalid", "donetwork",
                                    "Could not resolve host: nosuch.invalid", "Finshed email agenda"}));
    EXPECT_EQ(r.recordTime("Error Could not resolve host: nosuch.invalid with Wunderground").rfind("Error occured", 0),
              0u);
    EXPECT_FALSE(r.h.loggedStartingWith("Aprs error count"));
    EXPECT_FALSE(r.anywhere("secret"));

    NetworkRun bad;
    bad.h.set("Connections", "wunderground port", "8o");
    bad.agenda({"dowunderground", "donetwork"});
    bad.h.run();
    EXPECT_TRUE(bad.h.loggedStartingWith("ERROR: '8o' is not a valid integer value at time/date "));
    EXPECT_FALSE(bad.h.logged("donetwork"));
    EXPECT_TRUE(bad.h.logged("Doing abort procedure/program close..."));
}

} // namespace
} // namespace skpush::test
