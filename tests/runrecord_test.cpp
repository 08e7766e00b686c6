// The record of a run for machines ("skpush-run.json"): the JSON text of any string, the
// record's bookkeeping (items and what belongs to them, endings, bounds, no secrets), and the
// record that whole runs of the main form leave behind, read back by a JSON parser of its own.
#include "frame/runrecord.h"
#include "platform/jsontext.h"
#include "runrecordquery.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <stdexcept>

using namespace skpush;
using namespace skpush::test;

namespace {

// Every character reaches the document as valid UTF-8 on one line: controls escaped, text
// beyond ASCII as it is, a byte that is not UTF-8 as the session log shows it (\xHH).
TEST(JsonText, EscapesControlsAndKeepsEveryCharacter)
{
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", R"("")"},
        {"index.htm", R"("index.htm")"},
        {"say \"hi\" C:\\web", R"("say \"hi\" C:\\web")"},
        {"a\r\nb\tc\bd\fe", R"("a\r\nb\tc\bd\fe")"},
        {std::string("nul\0one\x01us\x1f" "del\x7f", 15), R"("nul\u0000one\u0001us\u001fdel\u007f")"},
        {"12.3\xC2\xB0" "C M\xC3\xBCnchen \xE2\x82\xAC \xF0\x9F\x8C\xA7", "\"12.3\xC2\xB0" "C M\xC3\xBCnchen \xE2\x82\xAC \xF0\x9F\x8C\xA7\""},
        // C1 controls, and the separators that would end a line inside a script.
        {"nel\xC2\x85" "csi\xC2\x9B" "nbsp\xC2\xA0", "\"nel\\u0085csi\\u009bnbsp\xC2\xA0\""},
        {"ls\xE2\x80\xA8ps\xE2\x80\xA9", R"("ls\u2028ps\u2029")"},
        // Not UTF-8: each stray byte on its own, whatever stands around it.
        {"12.3\xB0" "C \x80 \xFF M\xC3\xBCnchen", R"("12.3\\xB0C \\x80 \\xFF M)" "\xC3\xBC" R"(nchen")"},
        {"cut \xC3", R"("cut \\xC3")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(jsonString(c.in), c.out);
    }
}

// A record of the run at hand, on the virtual clock, read back through a file.
struct Recorded {
    VirtualClock clock;
    RunRecord record{clock};
    TempDir dir;
    Recorded() { record.started(); }
    std::vector<std::string> values(const std::vector<std::string>& expressions, bool running = false)
    {
        RunRecord::Context c{"skpush", "9.29", "skorvelftp.ini", 4242, {"doreport"}, {"doupload"}, running};
        writeBytes(dir.file("record.json"), record.document(c));
        return recordValues(dir.file("record.json"), expressions);
    }
};

// What is reported belongs to the innermost item taken and not yet ended; an item is done,
// failed (something it did failed), deferred, skipped, abandoned by an uncaught error, or
// unfinished when the run ended under it.
TEST(RunRecord, ItemsTakeTheOutcomeOfWhatTheyDid)
{
    Recorded r;
    RunRecord& rec = r.record;
    using A = RunRecord::Agenda;
    const size_t wu = rec.itemtaken(A::Email, "dowunderground");
    rec.request("post", "https://rtupdate.example/upd?ID=K1&PASSWORD=hunter2");
    rec.itemended(wu);
    const size_t ham = rec.itemtaken(A::Email, "dohamweather");
    rec.request("post", "http://ham.example/up", "404 Not Found");
    rec.itemended(ham);
    rec.itemended(rec.itemtaken(A::Email, "doftpdown"), RunRecord::Outcome::Deferred);
    rec.itemended(rec.itemtaken(A::Email, "bogus"), RunRecord::Outcome::Skipped);
    rec.request("logon", "ftp://127.0.0.1:2121");
    // "Skip agenda" during an upload: the nested item's post is its own.
    const size_t up = rec.itemtaken(A::Ftp, "doupload");
    rec.transfer(RunRecord::Sent, "ftp://127.0.0.1:2121", "index.htm", "/web/index.htm", 3072);
    rec.skipped("ftp://127.0.0.1:2121", "graph.gif", "/web/graph.gif");
    const size_t nested = rec.itemtaken(A::Email, "dowunderground");
    rec.request("post", "http://wu.example/x");
    rec.itemended(nested);
    rec.transfer(RunRecord::Sent, "ftp://127.0.0.1:2121", "b.gif", "/web/b.gif", 0, "550 b.gif: refused");
    rec.itemended(up);
    rec.itemtaken(A::Ftp, "dogrouped");
    rec.uncaughterror("Cannot read file /web/g.txt");
    const size_t aws = rec.itemtaken(A::Deferred, "AWS09download");
    rec.transfer(RunRecord::Fetched, "ftp://aws.example:21", "050289.bfr", "/home/REAWS09data.txt", 120);
    rec.error("Cannot replace /home/REAWS09data.txt: Permission denied");
    rec.itemended(aws);
    rec.itemtaken(A::Ftp, "domanual");
    rec.ended(RunRecord::Ending::TimeOut);

    const auto v = r.values({kItems,
                             "[t['item'] for t in d['transfers']]",
                             "[q['item'] for q in d['requests']]",
                             "[q['target'] for q in d['requests']]",
                             "[(t['direction'], t['result'], t['bytes'], t.get('error')) for t in d['transfers']]",
                             "[(e['item'], e['message']) for e in d['errors']]",
                             "d['totals']",
                             "(d['ending'], d['ok'], d['store'], d['pid'])",
                             kLeft});
    EXPECT_EQ(v[0], "email:dowunderground=done email:dohamweather=failed email:doftpdown=deferred "
                    "email:bogus=skipped ftp:doupload=failed email:dowunderground=done ftp:dogrouped=error "
                    "deferred:AWS09download=failed ftp:domanual=unfinished");
    EXPECT_EQ(v[1], "[4, 4, 4, 7]");
    EXPECT_EQ(v[2], "[0, 1, null, 5]");
    EXPECT_EQ(v[3], R"(["https://rtupdate.example/upd?ID=K1&PASSWORD=****", "http://ham.example/up", )"
                    R"("ftp://127.0.0.1:2121", "http://wu.example/x"])");
    EXPECT_EQ(v[4], R"([["sent", "ok", 3072, null], ["sent", "skipped", 0, null], )"
                    R"(["sent", "failed", 0, "550 b.gif: refused"], )"
                    R"(["fetched", "ok", 120, null]])");
    EXPECT_EQ(v[5], R"([[6, "Cannot read file /web/g.txt"], [7, "Cannot replace /home/REAWS09data.txt: )"
                    R"(Permission denied"]])");
    EXPECT_EQ(v[6], R"({"items": 9, "files_sent": 1, "bytes_sent": 3072, "files_skipped": 1, "files_fetched": 1, )"
                    R"("bytes_fetched": 120, )"
                    R"("requests": 3, "mails_sent": 0, "failures": 2, "errors": 2, "left_out": 0})");
    EXPECT_EQ(v[7], R"(["timeout", false, "skorvelftp.ini", 4242])");
    EXPECT_EQ(v[8], "email:doreport ftp:doupload");
}

// The first reason for the end stands; Kill wins and freezes the record as it stood. A run
// is ok only when it ended by its agendas and nothing failed; the record written at the start
// says it is running.
TEST(RunRecord, HowTheRunEnded)
{
    using E = RunRecord::Ending;
    struct Case {
        const char* name;
        std::vector<E> endings;
        bool failure;
        const char* ending;
        bool ok;
    } cases[] = {
        {"agendas done", {E::Done}, false, "done", true},
        {"agendas done with a failed post", {E::Done}, true, "done", false},
        {"abort, then the time-out", {E::Abort, E::TimeOut}, false, "abort", false},
        {"error during the end of run", {E::Done, E::Error}, false, "done", true},
        {"abort, then kill", {E::Abort, E::Kill}, false, "kill", false},
        {"no reason told", {}, false, "error", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded r;
        if (c.failure)
            r.record.request("post", "http://x/", "timed out");
        for (E e : c.endings)
            r.record.ended(e);
        const auto v = r.values({"d['ending']", "d['ok']", "d['ended'] is not None"});
        EXPECT_EQ(v[0], c.ending);
        EXPECT_EQ(v[1], c.ok ? "true" : "false");
        EXPECT_EQ(v[2], "true");
    }

    Recorded k;
    const size_t item = k.record.itemtaken(RunRecord::Agenda::Ftp, "doupload");
    k.record.transfer(RunRecord::Sent, "ftp://h:21", "a.htm", "/w/a.htm", 10);
    k.record.ended(E::Kill);
    // What the interrupted operation reports on its way out does not go in.
    k.record.transfer(RunRecord::Sent, "ftp://h:21", "b.htm", "/w/b.htm", 0, "Interrupted");
    k.record.error("after Kill");
    k.record.itemended(item);
    k.record.ended(E::Done);
    EXPECT_EQ(k.values({kItems, "len(d['transfers'])", "d['totals']['failures']", "d['errors']", "d['ending']"}),
              (std::vector<std::string>{"ftp:doupload=unfinished", "1", "0", "[]", "kill"}));

    Recorded s;
    s.record.itemtaken(RunRecord::Agenda::Email, "dowunderground");
    const auto v = s.values({"(d['ending'], d['ok'], d['ended'])", kItems, "d['started']"}, true);
    EXPECT_EQ(v[0], R"(["running", false, null])");
    EXPECT_EQ(v[1], "email:dowunderground=running");
    EXPECT_TRUE(std::regex_match(v[2], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)"))) << v[2];
}

// Texts from servers and the store reach the record bounded and whole characters; lists stop
// at their bound, and the totals still count everything. Every character survives the trip
// through a JSON parser, and no password does.
TEST(RunRecord, TextsAreBoundedAndSurviveAndSecretsDoNot)
{
    Recorded r;
    const std::string longReply = std::string(RunRecord::kMaxText - 1, 'x') + "\xC3\xBC" + std::string(100, 'y');
    r.record.error(longReply);
    r.record.mail("smtp://127.0.0.1:25", "Wetter\x01 12\xC2\xB0" "C\n\xE2\x80\xA8",
                  {"a@example.net", "b@example.net"}, "535 5.7.8 Authentication credentials invalid");
    r.record.request("post", "https://station:pa55word@wx.example/up?ID=K1&key=abc123&pwd=x1&temp=12");
    for (size_t i = 0; i < RunRecord::kMaxEntries + 2; ++i)
        r.record.transfer(RunRecord::Sent, "sftp://h:22", "f" + std::to_string(i), "/w/f", 1);
    const auto v = r.values({"len(d['errors'][0]['message'])", "d['errors'][0]['message'][-4:]",
                             "d['mails'][0]['subject'] == 'Wetter\\x01 12\\u00b0C\\n\\u2028'",
                             "(d['mails'][0]['to'], d['mails'][0]['result'])", "d['requests'][0]['target']",
                             "len(d['transfers'])", "(d['totals']['files_sent'], d['totals']['left_out'])"});
    EXPECT_EQ(v[0], std::to_string(RunRecord::kMaxText - 1 + 3));
    EXPECT_EQ(v[1], "x...");
    EXPECT_EQ(v[2], "true");
    EXPECT_EQ(v[3], R"([["a@example.net", "b@example.net"], "failed"])");
    EXPECT_EQ(v[4], "https://station:****@wx.example/up?ID=K1&key=****&pwd=****&temp=12");
    EXPECT_EQ(v[5], std::to_string(RunRecord::kMaxEntries));
    EXPECT_EQ(v[6], "[" + std::to_string(RunRecord::kMaxEntries + 2) + ", 2]");
}

// ---- whole runs of the main form (its subsystems the recording fakes)

std::string recordFile(FormHarness& h) { return h.dir.file(kRunRecordFile); }

// Runs `f` on the loop `ms` after the start.
struct At {
    Timer timer;
    At(FormHarness& h, int64_t ms, std::function<void()> f) : timer(h.loop, ms)
    {
        timer.setOnTimer([this, f] {
            timer.setEnabled(false);
            f();
        });
        timer.setEnabled(true);
    }
};

// A run whose agendas are worked through: the record says running while it goes, then lists
// every item with its outcome (the APRS item ends when the send hands back, and what the send
// reported belongs to it; the deferred download is an item of its own at the end), and
// replaces the file at once, leaving nothing beside it.
TEST(RunRecordOfARun, AgendasDone)
{
    FormHarness h;
    h.ops.finishSuspendedJobs = false;
    h.add("Agenda email", {"dowunderground", "bogus", "doftpdown", "do aprs data send", "doreport"});
    h.add("Agenda", {"doupload", "dowapupload"});
    h.form->FormCreate();
    EXPECT_EQ(recordValues(recordFile(h), {"d['ending']", kLeft}),
              (std::vector<std::string>{"running", "email:dowunderground email:bogus email:doftpdown "
                                                   "email:do aprs data send email:doreport ftp:doupload ftp:dowapupload"}));
    At handback(h, 3000, [&h] {
        h.form->run().record.request("aprs", "127.0.0.1:14580");
        h.st().doingaprssendingnow = false;
        h.form->whatnextmail();
    });
    h.loop.run();
    h.form->FormDestroy();
    EXPECT_EQ(recordValues(recordFile(h), {kItems, "[q['item'] for q in d['requests']]", "(d['ending'], d['ok'])", kLeft}),
              (std::vector<std::string>{"email:dowunderground=done email:bogus=skipped email:doftpdown=deferred "
                                        "email:do aprs data send=done email:doreport=done ftp:doupload=done "
                                        "ftp:dowapupload=done deferred:doftpdown=done",
                                        "[3]", R"(["done", true])", ""}));
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(h.dir.path))
        if (e.path().filename().string().rfind("skpush-run", 0) == 0)
            files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{kRunRecordFile});
}

// The run ends otherwise: Abort, Kill, the time-out, an error nothing caught. The record says
// so, with the item under way and the items left.
TEST(RunRecordOfARun, EndedOtherwise)
{
    // The first network post "blocks"; `during` happens meanwhile.
    struct Blocking : RecordingNetworks {
        using RecordingNetworks::RecordingNetworks;
        void wunderground() override
        {
            run.record.request("post", "http://wu.example/x");
            during();
            run.record.request("post", "http://wu.example/lightning", "Interrupted");
        }
        std::function<void()> during;
    };
    struct Case {
        const char* name;
        bool dialup;
        std::function<void(Tuploadform&)> during;
        const char* ending;
        const char* items;
        const char* left;
        int failures;
    } cases[] = {
        {"Abort", false, [](Tuploadform& f) { f.Button1Click(); }, "abort", "email:dowunderground=failed",
         "email:doreport ftp:doupload", 1},
        {"Kill", false, [](Tuploadform& f) { f.Button4Click(); }, "kill", "email:dowunderground=unfinished",
         "email:doreport ftp:doupload", 0},
        {"uncaught error", false, [](Tuploadform&) { throw std::runtime_error("Disk full"); }, "error",
         "email:dowunderground=error", "email:doreport ftp:doupload", 0},
        {"time-out of a dial-up run", true, nullptr, "timeout", "", "email:dowunderground email:doreport ftp:doupload",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormHarness h;
        if (c.dialup)
            h.set("Cablemodem", "option", "false");
        h.add("Agenda email", {"dowunderground", "doreport"});
        h.add("Agenda", {"doupload"});
        Blocking& networks = h.install<Blocking>(h.subs().networks);
        networks.during = [&h, &c] { c.during(*h.form); };
        h.run();
        h.form->FormDestroy();
        const auto v = recordValues(recordFile(h), {"d['ending']", kItems, kLeft, "d['totals']['failures']",
                                                    "[e['message'] for e in d['errors']]"});
        EXPECT_EQ(v[0], c.ending);
        EXPECT_EQ(v[1], c.items);
        EXPECT_EQ(v[2], c.left);
        EXPECT_EQ(v[3], std::to_string(c.failures));
        EXPECT_EQ(v[4], std::string(c.name) == "uncaught error" ? R"(["Disk full"])" : "[]");
    }
}

} // namespace
