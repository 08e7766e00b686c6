// The end of run: log files, the summary and the byte counters, the connection decision,
// and that a failing step does not stop the rest.
#include "testutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace skpush;
using namespace skpush::test;

namespace {

using Strings = std::vector<std::string>;

// An upload that sends `bytes` and takes `seconds`, pumping the loop as a transfer does.
struct Uploading : RecordingMainServer {
    using RecordingMainServer::RecordingMainServer;
    // Runs seconds × 10 rounds of a 100 ms sleep and a pump. For example, 88 seconds means 880
    // rounds, or 88000 ms of clock, and timers can fire during the wait.
    void doupload() override
    {
        record("doupload");
        for (int i = 0; i < seconds * 10; ++i) {
            run.loop.clock().sleep(100);
            run.loop.pump();
        }
        // The bytes and the uploaded file name are added only after the wait, as at the end of a
        // transfer.
        run.st.totalbytes += bytes;
        run.log.addfile("index.htm");
        // A failing upload adds one to the error count, which CountersThatAreNotNumbers checks
        // through "FTP error count".
        if (fails)
            run.log.incrementerrorcount();
    }
    void doextreme() override
    {
        record("doextreme");
        // The flag marks that the averages upload ran, which is what makes the end of the run
        // write ftpavextlog.txt.
        run.st.doingavextupload = true;
    }
    int64_t bytes = 0;
    int seconds = 0;
    bool fails = false;
};

// Returns the installed fake so that a test can also set fails on it.
Uploading& useUploadingOps(FormHarness& h, int64_t bytes, int seconds)
{
    Uploading& u = h.install<Uploading>(h.subs().mainserver);
    u.bytes = bytes;
    u.seconds = seconds;
    return u;
}

// Takes the last n elements, clamped to the vector's size, so an n larger than the size returns
// the whole vector.
Strings tailOf(const Strings& v, size_t n) { return Strings(v.end() - static_cast<long>(std::min(n, v.size())), v.end()); }

} // namespace

TEST(EndOfRun, SummaryAndCountersOfTheExampleRun)
{
    FormHarness h;
    // The counters and the summary depend on ftplog.txt existing before the run; CountersAre64Bit
    // shows the case without it.
    h.touch("ftplog.txt");
    h.set("Total bytes uploaded", "value", "5000000");
    h.set("Total bytes uploaded day", "value", "1000000");
    h.add("Agenda", {"doupload"});
    // With the 2000 ms of run overhead, 88 s + 2 s = 90 s, which gives "1.50 minutes". 123456
    // bytes / 1000 gives "123 K". The day total is 1000000 + 123456 = 1123456, shown as "1.12 Mb",
    // and the month total is 5123456, shown as "5.12 Mb".
    useUploadingOps(h, 123456, 88);
    h.run();
    const Strings lines = h.lines("ftplog.txt");
    // Seven lines: the header, the uploaded file, the finish line, then four summary lines.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "*******list of files uploaded********");
    EXPECT_EQ(lines[1], "index.htm");
    EXPECT_EQ(lines[2].rfind("SKPUSH.EXE finished at ", 0), 0u);
    EXPECT_EQ(tailOf(lines, 4), (Strings{"Time taken = 1.50 minutes", "Total bytes uploaded = 123 K",
                                         "Total bytes uploaded for the day = 1.12 Mb",
                                         "Total bytes uploaded for the month = 5.12 Mb"}));
    EXPECT_EQ(h.get("Total bytes uploaded", "value"), "5123456");
    EXPECT_EQ(h.get("Total bytes uploaded day", "value"), "1123456");
    // The end of the run resets the running flag and its count, and turns the webcam
    // other-directory upload off.
    EXPECT_EQ(h.get("FTP program running", "yes?"), "no");
    EXPECT_EQ(h.get("FTP program running", "count"), "0");
    EXPECT_EQ(h.get("Web other remote directory option", "do this upload"), "no");
}

TEST(EndOfRun, CountersAre64BitAndUntouchedWithoutFtplog)
{
    FormHarness h;
    h.touch("ftplog.txt");
    h.set("Total bytes uploaded", "value", "999999999");
    h.add("Agenda", {"doupload"});
    // 999999999 + 3000000000 = 3999999999 exceeds 32 bits, so the sum and the "3000000 K" line
    // need 64-bit counters.
    useUploadingOps(h, 3000000000LL, 0);
    h.run();
    EXPECT_EQ(h.get("Total bytes uploaded", "value"), "3999999999");
    EXPECT_EQ(h.lines("ftplog.txt")[4], "Total bytes uploaded = 3000000 K");

    // Without ftplog.txt the counters stay as stored, the day counter is never created, and the
    // file is not created either.
    FormHarness n;
    n.set("Total bytes uploaded", "value", "100");
    n.add("Agenda", {"doupload"});
    useUploadingOps(n, 5000, 0);
    n.run();
    EXPECT_EQ(n.get("Total bytes uploaded", "value"), "100");
    EXPECT_EQ(n.get("Total bytes uploaded day", "value"), "");
    EXPECT_FALSE(fileExists(n.dir.file("ftplog.txt")));
}

TEST(EndOfRun, FullLogIsOverwrittenOrAppended)
{
    struct Case {
        bool append;
        size_t blocks;
    } cases[] = {{false, 1}, {true, 2}};
    for (const Case& c : cases) {
        FormHarness h;
        h.set("FTP", "Log file", "yes");
        if (c.append)
            h.set("FTP", "Log file append full", "yes");
        for (int run = 0; run < 2; ++run) {
            // Each pass builds a new form over the same directory, so the second run finds the
            // first run's full log.
            auto form = std::make_unique<Tuploadform>(h.loop, h.view, h.host, h.dir.path);
            form->FormCreate();
            form->abortprogram();
        }
        const Strings lines = h.lines("ftplogfull.txt");
        // One session header per run that was kept: one when the file is overwritten, two when it
        // is appended.
        EXPECT_EQ(static_cast<size_t>(std::count(lines.begin(), lines.end(),
                                                 "*******actual messages from upload session********")),
                  c.blocks);
        EXPECT_EQ(lines.front(), "*******list of files uploaded********");
        EXPECT_EQ(lines.back(), "Doing abort procedure/program close...");
        EXPECT_EQ(lines[2].rfind("***Start Time/date***:", 0), 0u);
        // No averages log is written unless the averages upload ran.
        EXPECT_FALSE(fileExists(h.dir.file("ftpavextlog.txt")));
    }
}

TEST(EndOfRun, AveragesLogOnlyAfterTheAveragesUpload)
{
    FormHarness h;
    h.set("FTP", "Log file", "yes");
    h.add("Agenda", {"doextreme"});
    useUploadingOps(h, 0, 0);
    h.run();
    ASSERT_TRUE(fileExists(h.dir.file("ftpavextlog.txt")));
    EXPECT_EQ(h.lines("ftpavextlog.txt"), h.lines("ftplogfull.txt"));
    // Opened in binary mode so that getline keeps the carriage return and shows that the averages
    // log has CRLF line ends.
    std::ifstream raw(h.dir.file("ftpavextlog.txt"), std::ios::binary);
    std::string first;
    std::getline(raw, first);
    EXPECT_EQ(first, "*******list of files uploaded********\r");
}

TEST(EndOfRun, ConnectionDecision)
{
    struct Case {
        const char* cablemodem;
        const char* stay;
        const char* always;
        bool remoteControl;
        Strings lines;
        bool disconnect;
    } cases[] = {
        {"", "yes", nullptr, false, {"Will stay connected..."}, false},
        {"false", "yes", nullptr, false, {"Will stay connected..."}, false},
        {"false", "yes", "yes", false,
         {"Will stay connected...", "Will disconnect regardless flag is set....", "Disconnecting the modem now"}, true},
        {"", "yes", "yes", false, {"Will stay connected..."}, false},
        {"false", nullptr, nullptr, false, {"Disconnecting the modem now"}, true},
        {"false", nullptr, nullptr, true, {}, false},
    };
    for (const Case& c : cases) {
        FormHarness h;
        h.set("Cablemodem", "option", c.cablemodem);
        if (c.stay)
            h.set("Connections", "stay connected", c.stay);
        if (c.always)
            h.set("Connections", "always disconnect", c.always);
        h.form->FormCreate();
        // Set after FormCreate, on the state the run uses at its end.
        h.form->st.remotecontrolfound = c.remoteControl;
        // Only the lines that abortprogram adds are compared.
        const size_t before = h.view.log.size();
        h.form->abortprogram();
        Strings expected{"Doing abort procedure/program close..."};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(Strings(h.view.log.begin() + static_cast<long>(before), h.view.log.end()), expected);
        EXPECT_EQ(h.form->donedisconnect(), c.disconnect);
        EXPECT_TRUE(h.form->closed());
    }
}

TEST(EndOfRun, RunsOnceAndASecondCallOnlyResetsTheWebcamFlag)
{
    FormHarness h;
    h.touch("ftplog.txt");
    h.form->FormCreate();
    h.form->abortprogram();
    const size_t logLines = h.view.log.size();
    const size_t fileLines = h.lines("ftplog.txt").size();
    h.set("Web other remote directory option", "do this upload", "yes");
    h.set("FTP program running", "yes?", "yes");
    // The second call resets the webcam flag but leaves the running flag at "yes", and it adds no
    // log or file lines.
    h.form->abortprogram();
    EXPECT_EQ(h.get("Web other remote directory option", "do this upload"), "no");
    EXPECT_EQ(h.get("FTP program running", "yes?"), "yes");
    EXPECT_EQ(h.view.log.size(), logLines);
    EXPECT_EQ(h.lines("ftplog.txt").size(), fileLines);
}

TEST(EndOfRun, AFileThatCannotBeWrittenDoesNotStopTheRest)
{
    FormHarness h;
    h.touch("ftplog.txt");
    h.set("FTP", "Log file", "yes");
    h.set("Total bytes uploaded", "value", "10");
    // A directory at the full log's path makes that write fail while the other writes still
    // succeed.
    std::filesystem::create_directory(h.dir.file("ftplogfull.txt"));
    h.add("Agenda", {"doupload"});
    useUploadingOps(h, 1000, 0);
    h.run();
    EXPECT_TRUE(h.loggedStartingWith("Cannot write file " + h.dir.file("ftplogfull.txt")));
    // 10 + 1000 = 1010: the counters are still written after the failed full log.
    EXPECT_EQ(h.get("Total bytes uploaded", "value"), "1010");
    EXPECT_EQ(h.get("FTP program running", "yes?"), "no");
    EXPECT_EQ(h.lines("ftplog.txt").size(), 7u);
    EXPECT_TRUE(h.form->closed());
}

// A counter in the store that is not a number does not stop the run (its agenda would be
// lost, and every later run would stop the same way): it is logged, counts from 0, and is
// written back as a number.
TEST(EndOfRun, CountersThatAreNotNumbersCountFromZeroAndTheRunGoesOn)
{
    struct Case {
        const char* section;
        const char* ident;
        const char* stored;
        const char* after;
    } cases[] = {
        {"Total bytes uploaded", "value", "12abc", "5000"},
        {"Total bytes uploaded day", "value", "x", "5000"},
        {"FTP program running", "count", "x", "0"},
        {"FTP error count", "number", "oops", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.ident);
        FormHarness h;
        h.touch("ftplog.txt");
        h.set(c.section, c.ident, c.stored);
        h.add("Agenda", {"doupload"});
        // The failing upload is what raises the error count for the "FTP error count" case.
        useUploadingOps(h, 5000, 0).fails = true;
        h.run();
        EXPECT_EQ(h.ops.calls, (Strings{"logintomainftpserver", "doupload", "logoffmainserver"}));
        EXPECT_TRUE(h.logged(std::string("'") + c.stored + "' is not a valid integer value in " + c.section + "/" +
                             c.ident + ", counted as 0"));
        EXPECT_EQ(h.get(c.section, c.ident), c.after);
        EXPECT_EQ(h.get("FTP program running", "yes?"), "no");
    }
}

// A host that keeps the store locked to the end: the run's writes are tried again for a
// minute, then the session log and "ftplog.txt" say plainly that the store was not written,
// and the summary does not claim new totals. The store keeps its values.
TEST(EndOfRun, AStoreLockedToTheEndIsReportedPlainly)
{
    FormHarness h;
    h.touch("ftplog.txt");
    h.set("Total bytes uploaded", "value", "100");
    h.set("FTP program running", "yes?", "yes");
    h.add("Agenda", {"doupload"});
    useUploadingOps(h, 5000, 0);
    h.form->FormCreate();
    // The busy timeout is set on the store the form opened in FormCreate, before the loop runs.
    h.form->settings().FTPIni().setBusyTimeout(10);
    // The lock is held from before the first step until its release at the end of the test.
    StoreLock lock(storePath(storeNameFor(h.dir.path)));
    h.loop.run();
    EXPECT_TRUE(h.form->closed());
    EXPECT_GE(h.clock.ticks(), 60000);
    const std::string failure = "The settings store could not be written at the end of the run (Settings store: "
                                "database is locked): \"FTP program running\" and the byte counters were not updated";
    EXPECT_TRUE(h.logged(failure));
    const Strings lines = h.lines("ftplog.txt");
    // Eight lines: two error lines from the write at the start, the file header, three lines after
    // it, then two error lines from the write at the end.
    ASSERT_EQ(lines.size(), 8u) << joined(lines);
    // The lock at the start of the run is on the record too.
    EXPECT_EQ(lines[0], "Error Settings store write: database is locked");
    EXPECT_EQ(lines[1].rfind("Error occured at:", 0), 0u);
    EXPECT_EQ(lines[2], "*******list of files uploaded********");
    EXPECT_EQ(lines[6], "Error " + failure);
    EXPECT_EQ(lines[7].rfind("Error occured at:", 0), 0u);
    // Released before reading back, since get reads the same store.
    lock.release();
    EXPECT_EQ(h.get("Total bytes uploaded", "value"), "100");
    EXPECT_EQ(h.get("FTP program running", "yes?"), "yes");
}
