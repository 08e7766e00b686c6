// Scenario tests: the built programs run as a host runs them. Each case gets a temporary
// folder that is both the program folder and the store folder, writes the store with
// skpush-store, starts skpush as a child process with its stderr going to a file, and then
// checks the exit code, the session log, the files in the program folder and the store.
// Cases that are alike start all their runs at once and check them one by one, so that a
// table costs about one run's time.
#include "netservers.h"
#include "runrecordquery.h"
#include "smtprecords.h"
#include "servers.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using skpush::test::readBytes;
using skpush::test::recordValue;
using skpush::test::recordValues;
using skpush::test::TempDir;
using skpush::test::writeBytes;
using Lines = std::vector<std::string>;

// A process that has not ended by then has hung: it is killed and the case fails. Runs end
// within about two seconds; a dial-up run left alone waits minutes for its overall time-out.
constexpr auto kHangGuard = 20s;

const char* const kStartLine = R"(^\*\*\*Start Time/date\*\*\*:\d\d:\d\d:\d\d \d\d/\d\d/\d{4}$)";
const char* const kEndOfRun = "Doing abort procedure/program close...";
const char* const kQuitting = "Quitting ....please wait 3 seconds....";
const char* const kFilesHeader = "*******list of files uploaded********";
const char* const kMessagesHeader = "*******actual messages from upload session********";

// Complete lines only: a line still being written has no '\n' yet.
Lines splitLines(const std::string& text)
{
    Lines out;
    size_t pos = 0, nl;
    while ((nl = text.find('\n', pos)) != std::string::npos) {
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

// The lines of a file whose every line ends in CR LF; a bare CR or LF fails the case.
Lines crlfLines(const std::string& raw)
{
    Lines out;
    std::string cur;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
            out.push_back(std::move(cur));
            cur.clear();
            ++i;
        } else if (raw[i] == '\r' || raw[i] == '\n') {
            ADD_FAILURE() << "bare " << (raw[i] == '\r' ? "CR" : "LF") << " at byte " << i;
        } else {
            cur += raw[i];
        }
    }
    EXPECT_TRUE(cur.empty()) << "last line without CR LF: " << cur;
    return out;
}

std::string joined(const Lines& lines)
{
    std::string out;
    for (const auto& l : lines)
        out += "  | " + l + "\n";
    return out;
}

bool contains(const Lines& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool containsPrefix(const Lines& lines, const std::string& prefix)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; });
}

bool matches(const std::string& line, const char* pattern) { return std::regex_match(line, std::regex(pattern)); }

// The expected lines appear in this order (other lines may come between them).
::testing::AssertionResult inOrder(const Lines& log, const Lines& expected)
{
    auto it = log.begin();
    for (const auto& e : expected) {
        it = std::find(it, log.end(), e);
        if (it == log.end())
            return ::testing::AssertionFailure() << "missing, or out of order: \"" << e << "\"\nlog:\n" << joined(log);
        ++it;
    }
    return ::testing::AssertionSuccess();
}

// ---- child processes

struct ExitStatus {
    bool exited = false; // ended by exit(), with `code`
    int code = -1;
    int signal = 0; // ended by this signal
    bool hung = false;
};

::testing::AssertionResult endedWithZero(const ExitStatus& s)
{
    if (s.hung)
        return ::testing::AssertionFailure() << "still running after " << kHangGuard.count() << " s; killed";
    if (!s.exited)
        return ::testing::AssertionFailure() << "ended by signal " << s.signal;
    if (s.code != 0)
        return ::testing::AssertionFailure() << "exit code " << s.code;
    return ::testing::AssertionSuccess();
}

class Child {
public:
    // In a process group of its own when `group` is set (signalGroup reaches it and its
    // children, as a terminal's Ctrl-C does).
    Child(const Lines& args, const Lines& env, const std::string& outPath, const std::string& errPath,
          bool group = false)
    {
        using skpush::test::detail::Fd;
        Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        Fd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        Fd err(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        try {
            pid_ = skpush::test::detail::spawn(args, in.get(), out.get(), err.get(), group, &env);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            reaped_ = true;
        }
    }
    ~Child()
    {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool running()
    {
        if (reaped_)
            return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_)
            return true;
        record(status);
        return false;
    }

    // Waits for the end; past the guard (counted from the start, so that runs started
    // together share it) the process is killed and reported as hung.
    ExitStatus wait()
    {
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                int status = 0;
                ::waitpid(pid_, &status, 0);
                record(status);
                status_.hung = true;
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        return status_;
    }

    void signal(int signo)
    {
        if (!reaped_)
            ::kill(pid_, signo);
    }
    void signalGroup(int signo)
    {
        if (!reaped_)
            ::kill(-pid_, signo);
    }
    pid_t pid() const { return pid_; }

    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kHangGuard;

private:
    void record(int status)
    {
        reaped_ = true;
        status_.exited = WIFEXITED(status);
        status_.code = status_.exited ? WEXITSTATUS(status) : -1;
        status_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    ExitStatus status_;
};

// A program folder with its store folder, and a scratch folder for what the tests capture.
class Installation {
public:
    // Headless runs: no display is named, even where the tests run on a desktop.
    Installation() : env_(skpush::test::programEnvironment(home.path)) {}

    // skpush-store with these arguments (and --store when a store name is given); its output.
    std::string store(Lines args, const std::string& storeName = "")
    {
        if (!storeName.empty())
            args.insert(args.begin(), {"--store", storeName});
        args.insert(args.begin(), SKPUSH_STORE_BIN);
        const std::string out = scratch.file("store-out.txt"), err = scratch.file("store-err.txt");
        Child tool(args, env_, out, err);
        const ExitStatus s = tool.wait();
        EXPECT_TRUE(endedWithZero(s)) << "skpush-store " << joined(args) << readBytes(err);
        return readBytes(out);
    }
    void import(const std::string& ini, const std::string& storeName = "")
    {
        const std::string file = scratch.file("import.ini");
        writeBytes(file, ini);
        store({"import", file}, storeName);
    }
    std::string get(const std::string& section, const std::string& ident, const std::string& storeName = "")
    {
        std::string v = store({"get", section, ident}, storeName);
        if (!v.empty() && v.back() == '\n')
            v.pop_back();
        return v;
    }
    Lines list(const std::string& section) { return splitLines(store({"list", section})); }

    void write(const std::string& name, const std::string& text) { writeBytes(home.file(name), text); }
    std::string read(const std::string& name) { return readBytes(home.file(name)); }
    bool exists(const std::string& name) { return ::access(home.file(name).c_str(), F_OK) == 0; }

    TempDir home;    // SKPUSH_HOME and SKPUSH_STORE_DIR
    TempDir scratch; // captured output, outside the program folder

private:
    friend class SkpushRun;
    Lines env_;
};

// skpush started in an installation, its stderr and stdout captured.
class SkpushRun {
public:
    // `name` keeps the output of runs of one installation apart.
    explicit SkpushRun(Installation& inst, const std::string& name = "")
        : errPath_(inst.scratch.file("stderr" + name + ".txt")), outPath_(inst.scratch.file("stdout" + name + ".txt")),
          child(Lines{SKPUSH_BIN}, inst.env_, outPath_, errPath_)
    {
    }
    Lines log() const { return splitLines(readBytes(errPath_)); }
    std::string stdoutText() const { return readBytes(outPath_); }
    // Waits until the session log shows the line; false when the run ended or hung first.
    bool waitForLine(const std::string& line)
    {
        while (std::chrono::steady_clock::now() < child.deadline) {
            if (contains(log(), line))
                return true;
            if (!child.running())
                return contains(log(), line);
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    ExitStatus finish() { return child.wait(); }

private:
    std::string errPath_, outPath_;

public:
    Child child;
};

// The files in a folder, by name.
Lines filesIn(const std::string& folder)
{
    Lines out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A dial-up installation: with no connection to make, a run waits for its overall time-out
// (minutes), so only an abort, a kill or an error ends it promptly.
const char* const kDialUp = "[Cablemodem]\noption=false\n[Connections]\nISP=Test line\n";
const char* const kDialLine = "Starting to Dial Connection: Test line";

// ---- cases

TEST(Scenario, EmptyAgendasEndTheRunAndSnapshotTheHostLists)
{
    Installation inst;
    inst.import("[Files]\nzeta.htm=\nalpha.txt=\nmid.gif=\n"
                "[Remote Files]\nremote-zeta.htm=\nremote-alpha.txt=\n"
                "[Files new]\nstale-from-last-run.txt=\n"
                "[FTP program running]\nyes?=no\ncount=4\n");
    SkpushRun run(inst);
    ASSERT_TRUE(endedWithZero(run.finish()));

    const Lines log = run.log();
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(matches(log[0], kStartLine)) << log[0];
    EXPECT_EQ(Lines(log.begin() + 1, log.end()),
              (Lines{"Permanent connection selected", "Permanent connection, will do ftp now", "Finshed email agenda",
                     "Finished email agenda, no ftp items to do...", kEndOfRun}))
        << joined(log);
    EXPECT_EQ(run.stdoutText(), "");

    EXPECT_EQ(inst.get("FTP program running", "yes?"), "no");
    EXPECT_EQ(inst.get("FTP program running", "count"), "0");
    EXPECT_EQ(inst.list("Files"), Lines{});
    EXPECT_EQ(inst.list("Remote Files"), Lines{});
    EXPECT_EQ(inst.list("Files new"), (Lines{"zeta.htm", "alpha.txt", "mid.gif"}));
    EXPECT_EQ(inst.list("Remote Files new"), (Lines{"remote-zeta.htm", "remote-alpha.txt"}));
    // Without "ftplog.txt" and "Log file" the run writes no log file.
    EXPECT_FALSE(inst.exists("ftplog.txt"));
    EXPECT_FALSE(inst.exists("ftplogfull.txt"));
}

TEST(Scenario, UnknownAgendaItemsAreSkippedAndTheAgendasGoOn)
{
    Installation inst;
    TempDir site;
    skpush::test::TestServer server = skpush::test::TestServer::ftp({"--root", site.path, "--user", "station", "--password", "secret"});
    // "doglobe" is a keyword of the e-mail agenda only; in the FTP agenda it is unknown.
    // "douploadbat" is an FTP keyword that does nothing of its own.
    inst.import("[Connections]\nFTPHost=127.0.0.1\nFTP Port=" + std::to_string(server.port()) +
                "\nFTPUsername=station\nFTPPassword=secret\nuse passive=yes\n"
                "[Agenda email]\nno such mail item=\nDOGLOBE=\n"
                "[Agenda]\ndoglobe=\ndouploadbat=\nno-such-ftp-item=\n");
    SkpushRun run(inst);
    ASSERT_TRUE(endedWithZero(run.finish()));

    EXPECT_TRUE(inOrder(run.log(), {"there are 2 more things to do ", "no such mail item",
                                    "Unknown agenda item skipped: no such mail item",
                                    "there are 1 more things to do ", "DOGLOBE", "Unknown agenda item skipped: DOGLOBE",
                                    "Finshed email agenda",
                                    "Finshed email agenda, and more Internet agenda items to do....",
                                    "Checking for next FTP agenda....", "there are 3 more things to do",
                                    "Unknown agenda item skipped: doglobe", "there are 2 more things to do",
                                    "there are 1 more things to do",
                                    "Unknown agenda item skipped: no-such-ftp-item",
                                    "All Agenda complete, doing FTP log off....", "FTP logoff", kEndOfRun}));
    EXPECT_FALSE(containsPrefix(run.log(), "Unknown agenda item skipped: douploadbat"));
    EXPECT_EQ(inst.list("Agenda"), Lines{});
    EXPECT_EQ(inst.list("Agenda email"), Lines{});
}

// A value that is not a number ends the run at once through the error handler, even in
// dial-up mode, where nothing else would end it before the overall time-out.
TEST(Scenario, ConversionErrorAtStartUpEndsTheRunPromptly)
{
    struct Case {
        const char* section;
        const char* ident;
        const char* value;
    };
    const Case cases[] = {
        {"Overalltimeout", "period", "abc"},     // the length of the time-out itself
        {"Wunderground", "timer", "12x"},        // read before the agendas are taken
        {"FTP timeout", "period", "1.5"},
        {"Redial", "number", "-"},
    };
    std::vector<std::unique_ptr<Installation>> insts;
    std::vector<std::unique_ptr<SkpushRun>> runs;
    for (const Case& c : cases) {
        insts.push_back(std::make_unique<Installation>());
        insts.back()->import(std::string(kDialUp) + "[" + c.section + "]\n" + c.ident + "=" + c.value + "\n");
        runs.push_back(std::make_unique<SkpushRun>(*insts.back()));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].section) + "/" + cases[i].ident + " = " + cases[i].value);
        EXPECT_TRUE(endedWithZero(runs[i]->finish()));
        const Lines log = runs[i]->log();
        EXPECT_TRUE(containsPrefix(log, std::string("ERROR: '") + cases[i].value + "' is not a valid integer value"))
            << joined(log);
        EXPECT_TRUE(contains(log, kEndOfRun)) << joined(log);
        EXPECT_EQ(insts[i]->get("FTP program running", "yes?"), "no");
        EXPECT_EQ(insts[i]->get("FTP program running", "count"), "0");
    }
}

TEST(Scenario, MarkerFilesSelectTheStore)
{
    struct Case {
        Lines markers;
        const char* store;
    };
    const Case cases[] = {{{"3sk.txt", "5sk.txt"}, "skorvelftp3.ini"},
                          {{"10sk.txt"}, "skorvelftp10.ini"},
                          {{"1sk.txt", "11sk.txt"}, "skorvelftp.ini"}};
    const char* const stores[] = {"skorvelftp.ini", "skorvelftp3.ini", "skorvelftp5.ini", "skorvelftp10.ini"};
    std::vector<std::unique_ptr<Installation>> insts;
    std::vector<std::unique_ptr<SkpushRun>> runs;
    for (const Case& c : cases) {
        insts.push_back(std::make_unique<Installation>());
        for (const char* s : stores)
            insts.back()->import("[FTP program running]\ncount=7\n", s);
        for (const auto& m : c.markers)
            insts.back()->write(m, "");
        runs.push_back(std::make_unique<SkpushRun>(*insts.back()));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(std::string("expected store ") + cases[i].store);
        EXPECT_TRUE(endedWithZero(runs[i]->finish()));
        for (const char* s : stores) {
            SCOPED_TRACE(s);
            const bool chosen = std::string(s) == cases[i].store;
            EXPECT_EQ(insts[i]->get("FTP program running", "yes?", s), chosen ? "no" : "");
            EXPECT_EQ(insts[i]->get("FTP program running", "count", s), chosen ? "0" : "7");
        }
    }
}

// The end of run appends its summary to "ftplog.txt" when that file exists, and only then
// adds the run's bytes to the counters in the store.
TEST(Scenario, SummaryAndByteCounters)
{
    struct Case {
        const char* name;
        bool ftplog;
        const char* total; // "Total bytes uploaded" (the month) before the run; nullptr: absent
        const char* day;   // "Total bytes uploaded day" before the run
        const char* totalAfter;
        const char* dayAfter;
        Lines counterLines; // appended after the summary
    };
    const Case cases[] = {
        {"nine digits are kept", true, "123456789", "4500000", "123456789", "4500000",
         {"Total bytes uploaded for the day = 4.50 Mb", "Total bytes uploaded for the month = 123.46 Mb"}},
        {"ten digits restart at 0", true, "1234567890", "999999999", "0", "999999999",
         {"Total bytes uploaded for the day = 1000.00 Mb", "Total bytes uploaded for the month = 0.00 Mb"}},
        {"absent counters start at 0", true, nullptr, nullptr, "0", "0",
         {"Total bytes uploaded for the day = 0.00 Mb", "Total bytes uploaded for the month = 0.00 Mb"}},
        // A counter that is not a number counts from 0 and is written back as one.
        {"a counter that is not a number restarts at 0", true, "5", "abc", "5", "0",
         {"Total bytes uploaded for the day = 0.00 Mb", "Total bytes uploaded for the month = 0.00 Mb"}},
        {"without ftplog.txt nothing is touched", false, "1234567890", "42", "1234567890", "42", {}},
    };
    std::vector<std::unique_ptr<Installation>> insts;
    std::vector<std::unique_ptr<SkpushRun>> runs;
    for (const Case& c : cases) {
        insts.push_back(std::make_unique<Installation>());
        std::string ini;
        if (c.total)
            ini += std::string("[Total bytes uploaded]\nvalue=") + c.total + "\n";
        if (c.day)
            ini += std::string("[Total bytes uploaded day]\nvalue=") + c.day + "\n";
        if (!ini.empty())
            insts.back()->import(ini);
        if (c.ftplog)
            insts.back()->write("ftplog.txt", "an earlier run\r\n");
        runs.push_back(std::make_unique<SkpushRun>(*insts.back()));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const Case& c = cases[i];
        Installation& inst = *insts[i];
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(endedWithZero(runs[i]->finish()));
        EXPECT_TRUE(contains(runs[i]->log(), kEndOfRun)) << joined(runs[i]->log());
        EXPECT_EQ(inst.get("Total bytes uploaded", "value"), c.totalAfter);
        EXPECT_EQ(inst.get("Total bytes uploaded day", "value"), c.dayAfter);
        if (!c.ftplog) {
            EXPECT_FALSE(inst.exists("ftplog.txt"));
            continue;
        }
        const Lines lines = crlfLines(inst.read("ftplog.txt"));
        ASSERT_EQ(lines.size(), 5 + c.counterLines.size()) << joined(lines);
        EXPECT_EQ(lines[0], "an earlier run");
        EXPECT_EQ(lines[1], kFilesHeader);
        EXPECT_TRUE(matches(lines[2], R"(^SKPUSH\.EXE finished at \d\d:\d\d:\d\d \d\d/\d\d/\d{4}$)")) << lines[2];
        EXPECT_TRUE(matches(lines[3], R"(^Time taken = \d+\.\d\d minutes$)")) << lines[3];
        EXPECT_EQ(lines[4], "Total bytes uploaded =  0 K");
        EXPECT_EQ(Lines(lines.begin() + 5, lines.end()), c.counterLines);
    }
}

// "FTP"/"Log file" = "yes": the session block goes to "ftplogfull.txt", replacing the file,
// or added to its end with "Log file append full".
TEST(Scenario, FullSessionLogFile)
{
    struct Case {
        const char* name;
        bool append;
    };
    const Case cases[] = {{"replaced", false}, {"appended", true}};
    std::vector<std::unique_ptr<Installation>> insts;
    std::vector<std::unique_ptr<SkpushRun>> runs;
    for (const Case& c : cases) {
        insts.push_back(std::make_unique<Installation>());
        insts.back()->import(std::string("[FTP]\nLog file=yes\nLog file append full=") + (c.append ? "yes" : "no") +
                             "\n[Files]\nindex.htm=\n");
        insts.back()->write("ftplogfull.txt", "an earlier session\r\n");
        runs.push_back(std::make_unique<SkpushRun>(*insts.back()));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(endedWithZero(runs[i]->finish()));
        Lines expected;
        if (cases[i].append)
            expected.push_back("an earlier session");
        expected.push_back(kFilesHeader);
        expected.push_back(kMessagesHeader);
        // The session log as it stood at the end of run: here, everything the run logged.
        const Lines log = runs[i]->log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), kEndOfRun);
        expected.insert(expected.end(), log.begin(), log.end());
        EXPECT_EQ(crlfLines(insts[i]->read("ftplogfull.txt")), expected);
    }
}

// A new user's first commands: --help and --version print and end, a wrong command line shows
// the usage on stderr and ends with 2. None of them opens or creates a store, or writes a
// file; only a run without arguments does.
TEST(Scenario, CommandLinesThatAreNoRunTouchNothing)
{
    struct Case {
        const char* program;
        Lines args;
        int code;
        const char* out; // what stdout starts with
        const char* err; // what stderr starts with
    } cases[] = {
        {SKPUSH_BIN, {"--help"}, 0, "Usage: skpush [--check | --help | --version]\n", ""},
        {SKPUSH_BIN, {"-h"}, 0, "Usage: skpush [--check | --help | --version]\n", ""},
        {SKPUSH_BIN, {"--version"}, 0, "skpush ", ""},
        {SKPUSH_BIN, {"--bogus"}, 2, "", "skpush: unknown option '--bogus'\nUsage: skpush [--check | --help | --version]\nTry 'skpush --help' for more.\n"},
        {SKPUSH_BIN, {"now"}, 2, "", "skpush: takes no arguments, 'now' given\nUsage: skpush"},
        {SKPUSH_BIN, {"--help", "now"}, 2, "", "skpush: --help takes no further arguments\nUsage: skpush"},
        {SKPUSH_BIN, {"--check", "now"}, 2, "", "skpush: --check takes no further arguments\nUsage: skpush"},
        {SKPUSH_TIMEDREPORT_BIN, {"--help"}, 0, "Usage: timedreport [--help | --version]\n", ""},
        {SKPUSH_TIMEDREPORT_BIN, {"--version"}, 0, "timedreport ", ""},
        {SKPUSH_TIMEDREPORT_BIN, {"-x"}, 2, "", "timedreport: unknown option '-x'\nUsage: timedreport"},
        {SKPUSH_STORE_BIN, {"--help"}, 0, "Usage: skpush-store [--store NAME] COMMAND\n", ""},
        {SKPUSH_STORE_BIN, {"--version"}, 0, "skpush-store ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + joined(c.args));
        Installation inst;
        Lines args{c.program};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::string out = inst.scratch.file("out.txt"), err = inst.scratch.file("err.txt");
        Child child(args, skpush::test::programEnvironment(inst.home.path), out, err);
        const ExitStatus status = child.wait();
        ASSERT_TRUE(status.exited);
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(readBytes(out).rfind(c.out, 0), 0u) << readBytes(out);
        EXPECT_EQ(readBytes(err).rfind(c.err, 0), 0u) << readBytes(err);
        EXPECT_EQ(readBytes(c.code == 0 ? err : out), "");
        if (c.args[0] == "--version") {
            EXPECT_TRUE(matches(readBytes(out), R"([\w-]+ \d+\.\d+\n)")) << readBytes(out);
        }
        EXPECT_EQ(filesIn(inst.home.path), Lines{});
    }
}

TEST(Scenario, SigtermAbortsADialUpRun)
{
    Installation inst;
    inst.import(std::string(kDialUp) + "[FTP program running]\ncount=2\n");
    SkpushRun run(inst);
    ASSERT_TRUE(run.waitForLine(kDialLine)) << joined(run.log());
    // The run has started: the handshake says so.
    EXPECT_EQ(inst.get("FTP program running", "yes?"), "yes");
    EXPECT_EQ(inst.get("FTP program running", "count"), "3");

    // Meanwhile the record says that it runs.
    EXPECT_EQ(recordValue(inst.home.file("skpush-run.json"), "d['ending']"), "running");

    run.child.signal(SIGTERM);
    EXPECT_TRUE(endedWithZero(run.finish()));
    EXPECT_TRUE(contains(run.log(), kQuitting)) << joined(run.log());
    EXPECT_EQ(inst.get("FTP program running", "yes?"), "no");
    EXPECT_EQ(inst.get("FTP program running", "count"), "0");
    EXPECT_EQ(recordValue(inst.home.file("skpush-run.json"), "d['ending']"), "abort");
}

// The first SIGINT is Abort, which in dial-up mode leaves the run waiting; the second is
// Kill, which ends it without writing anything more: no end of run, no log files.
TEST(Scenario, SecondSigintKillsTheRunWithoutWritingMore)
{
    Installation inst;
    inst.import(std::string(kDialUp) + "[FTP]\nLog file=yes\n");
    inst.write("ftplog.txt", "an earlier run\r\n");
    SkpushRun run(inst);
    ASSERT_TRUE(run.waitForLine(kDialLine)) << joined(run.log());

    run.child.signal(SIGINT);
    ASSERT_TRUE(run.waitForLine(kQuitting)) << joined(run.log());
    const std::string storeAfterAbort = inst.store({"export"});
    EXPECT_TRUE(run.child.running()) << "Abort ended a dial-up run";

    run.child.signal(SIGINT);
    EXPECT_TRUE(endedWithZero(run.finish()));
    EXPECT_FALSE(contains(run.log(), kEndOfRun)) << joined(run.log());
    EXPECT_FALSE(inst.exists("ftplogfull.txt"));
    EXPECT_EQ(inst.read("ftplog.txt"), "an earlier run\r\n");
    EXPECT_EQ(inst.store({"export"}), storeAfterAbort);
    // The one thing written after Kill: the record of the run as it stood.
    EXPECT_EQ(recordValue(inst.home.file("skpush-run.json"), "d['ending']"), "kill");
}

} // namespace

namespace {

// A host's run with a web site: skpush uploads the files to the user's server, lists them
// in "ftplog.txt" with the kilobytes of the run, and adds those to the byte counters.
TEST(Scenario, UploadsTheWebSiteAndRecordsIt)
{
    Installation inst;
    TempDir site;
    std::filesystem::create_directories(site.path + "www");
    skpush::test::TestServer server =
        skpush::test::TestServer::ftp({"--root", site.path, "--user", "station", "--password", "secret"});
    const std::string page = inst.home.file("index.htm"), graph = inst.home.file("graph.png");
    writeBytes(page, std::string(3072, 'p'));
    writeBytes(graph, std::string(20480, 'g'));
    inst.write("ftplog.txt", "");
    inst.import("[Connections]\nFTPHost=127.0.0.1\nFTP Port=" + std::to_string(server.port()) +
                "\nFTPUsername=station\nFTPPassword=secret\nRemoteDir=www\nuse passive=yes\nuse rename=yes\n"
                "[Total bytes uploaded]\nvalue=1000\n[Total bytes uploaded day]\nvalue=10\n"
                "[Agenda]\ndoupload=\n[Files]\n" + page + "=\n" + graph + "=\n[Remote Files]\nindex.htm=\ngraph.png=\n");
    SkpushRun run(inst);
    ASSERT_TRUE(endedWithZero(run.finish()));
    EXPECT_EQ(readBytes(site.path + "www/index.htm"), readBytes(page));
    EXPECT_EQ(readBytes(site.path + "www/graph.png"), readBytes(graph));
    EXPECT_FALSE(std::filesystem::exists(site.path + "www/index.htmtemp"));
    const Lines lines = crlfLines(inst.read("ftplog.txt"));
    ASSERT_GE(lines.size(), 6u) << joined(lines);
    EXPECT_EQ(lines[0], kFilesHeader);
    EXPECT_EQ(lines[1], "Uploading " + page + " -> index.htm");
    EXPECT_EQ(lines[2], "Uploading " + graph + " -> graph.png");
    EXPECT_EQ(lines[5], "Total bytes uploaded = 24 K"); // 23 552 bytes
    EXPECT_EQ(inst.get("Total bytes uploaded", "value"), std::to_string(1000 + 3072 + 20480));
    EXPECT_EQ(inst.get("Total bytes uploaded day", "value"), std::to_string(10 + 3072 + 20480));
    // The same for machines.
    const std::string address = "ftp://127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(recordValues(inst.home.file("skpush-run.json"),
                           {"(d['ending'], d['ok'])", skpush::test::kItems,
                            "[(t['server'], t['remote'], t['local'], t['bytes'], t['result']) for t in d['transfers']]",
                            "[(q['kind'], q['target'], q['result']) for q in d['requests']]",
                            "(d['totals']['files_sent'], d['totals']['bytes_sent'])"}),
              (Lines{R"(["done", true])", "ftp:doupload=done",
                     "[[\"" + address + "\", \"index.htm\", \"" + page + "\", 3072, \"ok\"], [\"" + address +
                         "\", \"graph.png\", \"" + graph + "\", 20480, \"ok\"]]",
                     "[[\"logon\", \"" + address + "\", \"ok\"]]", "[2, 23552]"}));
}

// "skip unchanged": a run killed (SIGKILL) while a file goes up leaves no entry that would
// claim the server has that file's earlier bytes: its entry left the manifest on disk before
// the upload began, while the entry of the file skipped before it stays.
TEST(Scenario, ARunKilledDuringAnUploadLeavesNoEntryForIt)
{
    TempDir logs;
    const std::string commands = logs.file("commands.txt");
    skpush::test::TestServer server =
        skpush::test::TestServer::hostileFtp({"--stall-after-150", "index.htm", "--log", commands});
    Installation inst;
    const std::string gif = inst.home.file("a.gif"), page = inst.home.file("index.htm");
    writeBytes(gif, "gif");
    const auto start = [&](const std::string& rename, const std::string& name) {
        inst.import("[Connections]\nFTPHost=127.0.0.1\nFTP Port=" + std::to_string(server.port()) +
                    "\nFTPUsername=station\nFTPPassword=pw\nuse passive=yes\nskip unchanged=yes\nuse rename=" +
                    rename + "\n[Agenda]\ndoupload=\n[Files]\n" + gif + "=\n" + page +
                    "=\n[Remote Files]\na.gif=\nindex.htm=\n");
        return std::make_unique<SkpushRun>(inst, name);
    };
    // Where a line of the manifest names each file.
    const auto entries = [&inst] {
        const std::string m = inst.read("upload-manifest.txt");
        return std::make_pair(m.find("\ta.gif\n") != std::string::npos, m.find("\tindex.htm\n") != std::string::npos);
    };
    // The server stalls on the name itself only: with renaming, the first run goes through.
    writeBytes(page, "<html>1</html>");
    ASSERT_TRUE(endedWithZero(start("yes", "1")->finish()));
    EXPECT_EQ(entries(), std::make_pair(true, true));

    writeBytes(page, "<html>2</html>");
    auto second = start("no", "2");
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (readBytes(commands).find("STOR index.htm'") == std::string::npos && second->child.running() &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(second->child.running()) << joined(second->log());
    EXPECT_TRUE(contains(second->log(), "Not uploaded, unchanged since its last upload: " + gif + " -> a.gif"));
    EXPECT_EQ(entries(), std::make_pair(true, false));
    second->child.signal(SIGKILL);
    second->finish();
    EXPECT_EQ(entries(), std::make_pair(true, false));
}

// A host's run that posts the station's data: the missed observation the host left goes to
// the network, the packet to APRS-IS, and no password reaches a log file.
TEST(Scenario, PostsTheStationDataAndItsAprsPacket)
{
    Installation inst;
    skpush::test::HttpRecorder network;
    skpush::test::AprsRecorder aprs;
    const std::string missed = network.url("/update?ID=K1&PASSWORD=hunter2&dateutc=2026-12-12+14%3A00%3A00");
    inst.write("misseddatawu2.txt", "----------\r\n" + missed + "\r\n");
    inst.write("ftplog.txt", "");
    inst.import("[FTP]\nLog file=yes\n[Weather wunderground url]\nurl=" + network.url("/update?ID=K1&PASSWORD=hunter2") +
                "\n[Aprs data send]\nstation id=CW0001\nham call sign=17435\nSK version=9.29\ndata=CW0001>APRS:packet\n"
                "other hub use=yes\nother hub=127.0.0.1\nother hub port=" + std::to_string(aprs.port()) +
                "\n[Agenda email]\ndowunderground=\ndo aprs data send=\n");
    SkpushRun run(inst);
    ASSERT_TRUE(endedWithZero(run.finish()));
    EXPECT_EQ(network.targets(), Lines{"/update?ID=K1&PASSWORD=hunter2&dateutc=2026-12-12+14%3A00%3A00"});
    EXPECT_FALSE(inst.exists("misseddatawu2.txt"));
    EXPECT_EQ(aprs.lines(2), (Lines{"1\tuser CW0001 pass 17435 vers sk-relay 9.29\\r\\n", "1\tCW0001>APRS:packet\\r\\n"}));
    EXPECT_TRUE(inOrder(run.log(), {"Wunderground missed data logged " +
                                        network.url("/update?ID=K1&PASSWORD=****&dateutc=2026-12-12+14%3A00%3A00"),
                                    "APRS disconnected", kEndOfRun}));
    EXPECT_EQ(inst.get("Weather wunderground url", "latest data missed"), "no");
    for (const auto& line : run.log())
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    for (const char* file : {"ftplog.txt", "ftplogfull.txt", "skpush-run.json"}) {
        EXPECT_EQ(inst.read(file).find("hunter2"), std::string::npos) << file;
        EXPECT_EQ(inst.read(file).find("17435"), std::string::npos) << file;
    }
    EXPECT_EQ(recordValues(inst.home.file("skpush-run.json"),
                           {skpush::test::kItems, "[(q['item'], q['kind'], q['target'], q['result']) for q in d['requests']]"}),
              (Lines{"email:dowunderground=done email:do aprs data send=done",
                     "[[0, \"post\", \"" + network.url("/update?ID=K1&PASSWORD=****&dateutc=2026-12-12+14%3A00%3A00") +
                         "\", \"ok\"], [1, \"aprs\", \"127.0.0.1:" + std::to_string(aprs.port()) + "\", \"ok\"]]"}));
}

} // namespace

namespace {

// FTPS to ProFTPD over the runs of a host. The first run pins the server's self-signed
// certificate and says so, the second accepts it. When the server shows another certificate,
// the third run drops the connection before the log-on, says why and how to accept it,
// records and counts the failure, and uploads nothing; after that one step the fourth run
// uploads again. The password is in no file and no log.
TEST(Scenario, FtpsCertificatePinnedThenAChangedOneRefused)
{
    Installation inst;
    TempDir site, certsA, certsB, logs;
    const std::string commands = logs.file("commands.log");
    auto serverArgs = [&](const std::string& certdir, const std::string& commandLog) {
        return Lines{"--root", site.path, "--user", "station", "--password", "pw-Secret7", "--tls", "explicit",
                     "--certdir", certdir, "--log", commandLog, "--tls-log", logs.file("tls.log")};
    };
    skpush::test::TestServer server = skpush::test::TestServer::proftpd(serverArgs(certsA.path, commands));
    const std::string port = std::to_string(server.port());
    std::string files = "[Files]\n", remote = "[Remote Files]\n";
    for (int i = 0; i < 30; ++i) {
        const std::string name = "page" + std::to_string(i) + ".htm";
        writeBytes(inst.home.file(name), std::string(2000 + 31 * i, static_cast<char>('a' + i % 26)));
        files += inst.home.file(name) + "=\n";
        remote += name + "=\n";
    }
    inst.write("ftplog.txt", "");
    const std::string pinFile = inst.home.file("trusted-certificates.txt");
    // One run of the host's FTP agenda; the files that arrived.
    auto hostRun = [&](Lines& log) {
        std::filesystem::remove_all(site.path + "www");
        std::filesystem::create_directories(site.path + "www");
        inst.import("[Connections]\nFTPHost=127.0.0.1\nFTP Port=" + port +
                    "\nFTPUsername=station\nFTPPassword=pw-Secret7\nRemoteDir=www\nuse passive=yes\nuse rename=yes\n"
                    "use FTPS=yes\nuse FTPS explicit=yes\n[FTP]\nLog file=yes\nLog file append full=yes\n"
                    "[Agenda]\ndoupload=\n" + files + remote);
        SkpushRun run(inst);
        EXPECT_TRUE(endedWithZero(run.finish()));
        log = run.log();
        size_t arrived = 0;
        for (const auto& e : std::filesystem::directory_iterator(site.path + "www"))
            arrived += e.path().extension() == ".htm" ? 1 : 0;
        return arrived;
    };
    const std::string pinnedLine =
        "Certificate of 127.0.0.1 port " + port + " cannot be verified (self-signed certificate); pinned on first use: SHA-256 ";
    const std::string certificateLine = "CN = 127.0.0.1 CN = 127.0.0.1 self-signed certificate";

    Lines log;
    EXPECT_EQ(hostRun(log), 30u);
    EXPECT_TRUE(containsPrefix(log, pinnedLine)) << joined(log);
    EXPECT_TRUE(contains(log, certificateLine));
    const Lines pins = crlfLines(inst.read("trusted-certificates.txt"));
    ASSERT_EQ(pins.size(), 2u);
    EXPECT_EQ(pins[1].rfind("127.0.0.1 " + port + " ", 0), 0u);

    EXPECT_EQ(hostRun(log), 30u);
    EXPECT_FALSE(containsPrefix(log, pinnedLine)) << joined(log);
    EXPECT_TRUE(contains(log, certificateLine));
    EXPECT_EQ(inst.get("FTP error count", "number"), "");

    // The server shows another certificate, at the same address.
    server.stop();
    const std::string commandsB = logs.file("commands-b.log");
    Lines args = serverArgs(certsB.path, commandsB);
    args.insert(args.end(), {"--port", port});
    server = skpush::test::TestServer::proftpd(args);
    writeBytes(logs.file("tls.log"), "");
    EXPECT_EQ(hostRun(log), 0u);
    const std::string refusal = "Certificate of 127.0.0.1 port " + port +
                                " refused: it cannot be verified (self-signed certificate) and it is not the "
                                "certificate pinned for this server. It has SHA-256 ";
    const std::string advice = "To accept the new certificate, replace the line of 127.0.0.1 " + port + " in " +
                               pinFile + " with: 127.0.0.1 " + port + " ";
    ASSERT_TRUE(containsPrefix(log, refusal)) << joined(log);
    ASSERT_TRUE(containsPrefix(log, advice)) << joined(log);
    EXPECT_TRUE(inOrder(log, {"Change to remote Dir www", "Not logged on to the server", kEndOfRun}));
    EXPECT_FALSE(contains(log, certificateLine));
    // The handshake failed, and nothing was sent after it: no user name, no password.
    EXPECT_NE(readBytes(logs.file("tls.log")).find("unable to accept TLS connection"), std::string::npos)
        << readBytes(logs.file("tls.log"));
    EXPECT_FALSE(containsPrefix(splitLines(readBytes(commandsB)), "USER"));
    EXPECT_FALSE(containsPrefix(splitLines(readBytes(commandsB)), "PASS"));
    EXPECT_FALSE(contains(log, "USER=****"));
    const Lines ftplog = crlfLines(inst.read("ftplog.txt"));
    const auto record = std::find_if(ftplog.begin(), ftplog.end(),
                                     [&](const std::string& l) { return l.rfind("Error " + refusal, 0) == 0; });
    ASSERT_NE(record, ftplog.end()) << joined(ftplog);
    EXPECT_EQ(record->substr(record->size() - 16), " with FTP log on");
    ASSERT_LT(record + 2, ftplog.end());
    EXPECT_EQ(record[1].rfind("Error occured at:", 0), 0u);
    EXPECT_EQ(record[2].rfind(advice, 0), 0u);
    EXPECT_EQ(inst.get("FTP error count", "number"), "1");

    // The one step: the line the advice gives, in place of the old one.
    const std::string adviceLine = *std::find_if(log.begin(), log.end(), [&](const std::string& l) {
        return l.rfind(advice, 0) == 0;
    });
    writeBytes(pinFile, adviceLine.substr(adviceLine.find(" with: ") + 7) + "\n");
    EXPECT_EQ(hostRun(log), 30u);
    EXPECT_TRUE(contains(log, certificateLine)) << joined(log);

    for (const char* file : {"ftplog.txt", "ftplogfull.txt", "trusted-certificates.txt"})
        EXPECT_EQ(inst.read(file).find("pw-Secret7"), std::string::npos) << file;
    EXPECT_EQ(readBytes(commands).find("pw-Secret7"), std::string::npos);
    EXPECT_EQ(readBytes(commandsB).find("pw-Secret7"), std::string::npos);
}

} // namespace

namespace {

// A run whose server stalls after "150" (and then answers nothing, not even QUIT), with an
// "FTP timeout" of 30 s, ends within a few seconds of the stop: SIGTERM (Abort, then close)
// on a permanent connection; Abort then Kill (a second SIGINT) on a dial-up run whose agenda
// was started by "Skip agenda". After Kill nothing more is written.
TEST(Scenario, ClosingRunsEndWithinSecondsWhateverTheServerDoes)
{
    struct Case {
        const char* name;
        bool dialUp;
        std::vector<int> signals;
    };
    const Case cases[] = {{"SIGTERM", false, {SIGTERM}}, {"Abort, then Kill", true, {SIGINT, SIGINT}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation inst;
        skpush::test::TestServer server =
            skpush::test::TestServer::hostileFtp({"--stall-after-150", "graph.png", "--silent-quit"});
        const std::string graph = inst.home.file("graph.png");
        writeBytes(graph, std::string(20000, 'g'));
        inst.write("ftplog.txt", "an earlier run\r\n");
        inst.import(std::string(c.dialUp ? kDialUp : "") + "[Connections]\nFTPHost=127.0.0.1\nFTP Port=" +
                    std::to_string(server.port()) + "\nFTPUsername=station\nFTPPassword=secret\nuse passive=yes\n" +
                    "[FTP timeout]\nperiod=3\n[FTP]\nLog file=yes\n[Agenda]\ndoupload=\n[Files]\n" + graph +
                    "=\n[Remote Files]\ngraph.png=\n");
        SkpushRun run(inst);
        if (c.dialUp) {
            ASSERT_TRUE(run.waitForLine(kDialLine)) << joined(run.log());
            run.child.signal(SIGUSR1);
        }
        ASSERT_TRUE(run.waitForLine("150 Ok to send data.")) << joined(run.log());
        std::this_thread::sleep_for(300ms);
        std::string storeBeforeKill;
        auto stopped = std::chrono::steady_clock::now();
        for (size_t i = 0; i < c.signals.size(); ++i) {
            if (i > 0) {
                // Abort leaves a dial-up run waiting, the stalled transfer with it.
                ASSERT_TRUE(run.waitForLine(kQuitting)) << joined(run.log());
                std::this_thread::sleep_for(300ms);
                EXPECT_TRUE(run.child.running());
                storeBeforeKill = inst.store({"export"});
                stopped = std::chrono::steady_clock::now();
            }
            run.child.signal(c.signals[i]);
        }
        EXPECT_TRUE(endedWithZero(run.finish()));
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s) << "the FTP time-out is 30 s";
        const Lines log = run.log();
        EXPECT_EQ(inst.get("FTP program running", "yes?"), "no");
        if (c.dialUp) {
            // Nothing after Kill: no more lines, no file, no value.
            EXPECT_EQ(log.back(), kQuitting) << joined(log);
            EXPECT_EQ(inst.read("ftplog.txt"), "an earlier run\r\n");
            EXPECT_FALSE(inst.exists("ftplogfull.txt"));
            EXPECT_EQ(inst.store({"export"}), storeBeforeKill);
        } else {
            EXPECT_TRUE(contains(log, kEndOfRun)) << joined(log);
            // The file that did not go up is neither listed nor counted.
            const Lines lines = crlfLines(inst.read("ftplog.txt"));
            ASSERT_GE(lines.size(), 5u) << joined(lines);
            EXPECT_EQ(lines[1], kFilesHeader);
            EXPECT_EQ(lines[2].rfind("SKPUSH.EXE finished at ", 0), 0u) << joined(lines);
            EXPECT_EQ(lines[4], "Total bytes uploaded =  0 K");
        }
    }
}

// A host holds the store's write lock while a run starts, longer than SQLite's own wait of 5
// seconds: the run waits for it, then takes its agendas and runs as usual (nothing is lost
// and no error is recorded).
TEST(Scenario, AStoreLockedByTheHostIsWaitedFor)
{
    Installation inst;
    inst.import("[FTP program running]\nyes?=yes\n[Total bytes uploaded]\nvalue=00042\n[Agenda email]\nunknownitem=\n");
    inst.write("ftplog.txt", "");
    auto lock = std::make_unique<skpush::test::StoreLock>(inst.home.file("skorvelftp.ini.sqlite"));
    SkpushRun run(inst);
    std::this_thread::sleep_for(6500ms);
    EXPECT_FALSE(contains(run.log(), kEndOfRun)) << joined(run.log());
    lock.reset();
    EXPECT_TRUE(endedWithZero(run.finish()));
    const Lines log = run.log();
    EXPECT_FALSE(containsPrefix(log, "ERROR: Settings store")) << joined(log);
    EXPECT_TRUE(contains(log, kEndOfRun)) << joined(log);
    EXPECT_EQ(inst.get("FTP program running", "yes?"), "no");
    EXPECT_EQ(inst.get("Total bytes uploaded", "value"), "42"); // written again, as a number
    EXPECT_TRUE(inst.list("Agenda email").empty());
    const Lines lines = crlfLines(inst.read("ftplog.txt"));
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], kFilesHeader) << joined(lines);
}

// Two runs of one store: the second, started while the first uploads, takes nothing and
// writes nothing but its error record. The first keeps its snapshot, its record and its
// handshake; the agenda the host wrote meanwhile stays for the next run.
TEST(Scenario, ASecondRunOfTheStoreTakesNothingWhileTheFirstGoes)
{
    Installation inst;
    skpush::test::TestServer server = skpush::test::TestServer::hostileFtp({"--stall-after-150", "graph.png"});
    const std::string graph = inst.home.file("graph.png");
    writeBytes(graph, std::string(20000, 'g'));
    inst.write("ftplog.txt", "");
    inst.import("[Connections]\nFTPHost=127.0.0.1\nFTP Port=" + std::to_string(server.port()) +
                "\nFTPUsername=station\nFTPPassword=secret\nuse passive=yes\n[FTP timeout]\nperiod=3\n"
                "[Agenda]\ndoupload=\n[Files]\n" + graph + "=\n[Remote Files]\ngraph.png=\n");
    SkpushRun first(inst, "1");
    ASSERT_TRUE(first.waitForLine("150 Ok to send data.")) << joined(first.log());
    const std::string record = inst.read("skpush-run.json");
    inst.import("[Agenda email]\ndowunderground=\n");
    const std::string storeBefore = inst.store({"export"});

    SkpushRun second(inst, "2");
    const ExitStatus status = second.finish();
    EXPECT_TRUE(status.exited && status.code == 75) << status.code << " " << status.signal;
    const std::string says = "Another run of the settings store " + inst.home.file("skorvelftp.ini.sqlite") +
                             " is under way (process " + std::to_string(first.child.pid()) +
                             "): this run takes nothing and ends";
    EXPECT_TRUE(contains(second.log(), says)) << joined(second.log());
    EXPECT_EQ(inst.store({"export"}), storeBefore);
    EXPECT_EQ(inst.read("skpush-run.json"), record);
    EXPECT_EQ(inst.list("Files new"), Lines{graph});
    EXPECT_EQ(crlfLines(inst.read("ftplog.txt")).at(0), "Error " + says);

    first.child.signal(SIGTERM);
    EXPECT_TRUE(endedWithZero(first.finish()));
    EXPECT_EQ(inst.get("FTP program running", "yes?"), "no");
    EXPECT_EQ(inst.list("Agenda email"), Lines{"dowunderground"});
    EXPECT_NE(inst.read("skpush-run.json"), record);
}

} // namespace

// ---- standalone use: the example wrapper that a systemd timer or cron starts

namespace {

const std::string kWrapper = SKPUSH_EXAMPLES_DIR "/standalone/skpush-run-once";

// A station without a host: the example's settings imported once, with the test server's
// address; the station software's web folder; the wrapper's settings from the environment
// (the example's standalone.conf leaves them alone).
struct Station {
    Installation inst;
    TempDir web, home;
    std::string logPath = inst.scratch.file("wrapper-runs.txt");
    int runs = 0;

    void settings(int port, const std::string& password, const std::string& extra = "")
    {
        std::string ini = readBytes(SKPUSH_EXAMPLES_DIR "/standalone/settings.ini");
        const auto replace = [&ini](const std::string& from, const std::string& to) {
            const size_t at = ini.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            ini.replace(at, from.size(), to);
        };
        replace("FTPHost=ftp.example.net", "FTPHost=127.0.0.1");
        replace("FTP Port=21", "FTP Port=" + std::to_string(port));
        replace("FTPPassword=change-me", "FTPPassword=" + password);
        inst.import(ini + extra);
    }
    Lines env(const std::string& emailAgenda) const
    {
        return skpush::test::programEnvironment(
            inst.home.path, {"HOME=" + home.path, "WEB_DIR=" + web.path, "SKPUSH_BIN=" SKPUSH_BIN,
                             "SKPUSH_STORE_BIN=" SKPUSH_STORE_BIN, "EMAIL_AGENDA=" + emailAgenda});
    }
    // The wrapper started; its stdout and stderr go to out(n) and err(n) of its number n.
    std::unique_ptr<Child> start(const std::string& emailAgenda = "")
    {
        ++runs;
        return std::make_unique<Child>(Lines{kWrapper}, env(emailAgenda), out(runs), err(runs), true);
    }
    std::string out(int n) const { return inst.scratch.file("out" + std::to_string(n)); }
    std::string err(int n) const { return inst.scratch.file("err" + std::to_string(n)); }
    std::string record(const std::string& expression) { return recordValue(inst.home.file("skpush-run.json"), expression); }
    // A web file written `age` ago (a negative age: after the last run began, whatever the
    // file system's clock resolution).
    void page(const std::string& name, const std::string& text, std::chrono::seconds age = 60s)
    {
        writeBytes(web.file(name), text);
        std::filesystem::last_write_time(web.file(name), std::filesystem::file_time_type::clock::now() - age);
    }
};

// Two runs on a timer against ProFTPD with the example's settings (explicit FTPS, renaming):
// the first sends every web file the patterns take, and the network post of the e-mail
// agenda; the second only what changed since (a file written again as it was is listed, and
// left out by skpush). Each leaves a record of its own, the store's per-run sections empty,
// and no secret in what it writes.
TEST(Standalone, TheWrapperRunsTwiceAndSendsWhatChanged)
{
    Station s;
    TempDir site, certs;
    std::filesystem::create_directories(site.path + "public_html/weather");
    skpush::test::TestServer server = skpush::test::TestServer::proftpd(
        {"--root", site.path, "--user", "station", "--password", "s3cret-pw", "--tls", "explicit", "--certdir", certs.path});
    skpush::test::HttpRecorder network;
    s.settings(server.port(), "s3cret-pw",
               "[Weather wunderground url]\nurl=" + network.url("/update?ID=K1&PASSWORD=hunter2&tempf=54") + "\n");
    s.page("index.htm", std::string(1500, 'a'));
    s.page("graph.png", std::string(4000, 'g'));
    s.page("notes.md", "not a web file the patterns take");
    const std::string remote = site.path + "public_html/weather/";

    auto first = s.start("dowunderground");
    ASSERT_TRUE(endedWithZero(first->wait())) << readBytes(s.err(1));
    EXPECT_EQ(readBytes(s.out(1)), "skpush-run-once: 2 file(s) to upload\nskpush-run-once: the run went well\n");
    EXPECT_EQ(filesIn(remote), (Lines{"graph.png", "index.htm"}));
    EXPECT_EQ(readBytes(remote + "index.htm"), std::string(1500, 'a'));
    EXPECT_EQ(s.record("(d['ending'], d['ok'], d['totals']['files_sent'], d['totals']['requests'])"), R"(["done", true, 2, 2])");
    EXPECT_EQ(network.targets().size(), 1u);

    s.page("index.htm", std::string(1600, 'b'), -2s);
    s.page("new.txt", "12.3 C", -2s);
    s.page("graph.png", std::string(4000, 'g'), -2s);
    auto second = s.start("dowunderground");
    ASSERT_TRUE(endedWithZero(second->wait())) << readBytes(s.err(2));
    EXPECT_EQ(readBytes(s.out(2)), "skpush-run-once: 3 file(s) to upload\nskpush-run-once: the run went well\n");
    EXPECT_EQ(filesIn(remote), (Lines{"graph.png", "index.htm", "new.txt"}));
    EXPECT_EQ(readBytes(remote + "index.htm"), std::string(1600, 'b'));
    EXPECT_EQ(s.record("sorted([t['remote'], t['result']] for t in d['transfers'])"),
              R"([["graph.png", "skipped"], ["index.htm", "ok"], ["new.txt", "ok"]])");
    EXPECT_EQ(s.record("[i['keyword'] for i in d['items']]"), R"(["dowunderground", "doupload"])");
    EXPECT_EQ(network.targets().size(), 2u);

    for (const char* section : {"Files", "Remote Files", "Agenda", "Agenda email"})
        EXPECT_EQ(s.inst.list(section), Lines{}) << section;
    EXPECT_EQ(s.inst.get("FTP program running", "yes?"), "no");
    EXPECT_TRUE(s.inst.exists("upload-manifest.txt"));
    for (const char* file : {"skpush-run.json", "ftplogfull.txt", "skpush-run-once.ini", "upload-manifest.txt"}) {
        EXPECT_EQ(s.inst.read(file).find("s3cret-pw"), std::string::npos) << file;
        EXPECT_EQ(s.inst.read(file).find("hunter2"), std::string::npos) << file;
    }
}

// Names that cannot go are left out with a line on stderr each: one that is not UTF-8 (the
// store keeps text) and one with a line break (the server could not be given it). The other
// files go, the run goes well and the stamp moves, so the next run has nothing to send.
TEST(Standalone, NamesThatCannotGoAreLeftOutAndTheStampMoves)
{
    Station s;
    TempDir site;
    std::filesystem::create_directories(site.path + "public_html/weather");
    skpush::test::TestServer server =
        skpush::test::TestServer::ftp({"--root", site.path, "--user", "station", "--password", "pw"});
    s.settings(server.port(), "pw", "[Connections]\nuse FTPS=no\n");
    s.page("index.htm", "<html></html>");
    s.page("two\nlines.htm", "1");
    s.page("carriage\rreturn.txt", "2");
    s.page("caf\xE9.htm", "3");

    auto first = s.start();
    ASSERT_TRUE(endedWithZero(first->wait())) << readBytes(s.err(1));
    EXPECT_EQ(readBytes(s.out(1)), "skpush-run-once: 1 file(s) to upload\nskpush-run-once: the run went well\n");
    EXPECT_EQ(filesIn(site.path + "public_html/weather/"), Lines{"index.htm"});
    // The wrapper's own lines on stderr (skpush's session log is there too); WEB_DIR has its
    // separator, and the wrapper puts one more.
    const auto wrapperLines = [&s](int run) {
        Lines out;
        std::istringstream in(readBytes(s.err(run)));
        for (std::string l; std::getline(in, l);)
            if (l.rfind("skpush-run-once: ", 0) == 0)
                out.push_back(l);
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::string dir = s.web.path + "/";
    EXPECT_EQ(wrapperLines(1), (Lines{"skpush-run-once: a line break in the name, not sent: $'" + dir + "carriage\\rreturn.txt'",
                                      "skpush-run-once: a line break in the name, not sent: $'" + dir + "two\\nlines.htm'",
                                      "skpush-run-once: not UTF-8, not sent: " + dir + "caf\xE9.htm"}));
    EXPECT_TRUE(s.inst.exists("skpush-run-once.stamp"));

    auto second = s.start();
    ASSERT_TRUE(endedWithZero(second->wait())) << readBytes(s.err(2));
    EXPECT_EQ(readBytes(s.out(2)), "skpush-run-once: 0 file(s) to upload\nskpush-run-once: the run went well\n");
    EXPECT_EQ(wrapperLines(2), Lines{});
}

// One of several stations on a machine: the station's name picks its settings file in
// ~/.config/skpush, and gives it a program folder and a store of its own in
// ~/.local/share/skpush (here a link to the test's installation). A name without settings, or
// one that is no name, ends the wrapper with 2 before it writes anything.
TEST(Standalone, AStationNamePicksItsSettingsFolderAndStore)
{
    Station s;
    const std::string config = s.home.file(".config/skpush/"), data = s.home.file(".local/share/skpush/");
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(data);
    std::filesystem::create_directory_symlink(s.inst.home.path, data + "hill");
    writeBytes(config + "hill.conf", "WEB_DIR=" + s.web.path + "\n");
    // Where the station's name leads, and nothing else: no folders, no settings from outside.
    Lines env;
    for (const std::string& v : skpush::test::programEnvironment(
             s.inst.home.path, {"HOME=" + s.home.path.substr(0, s.home.path.size() - 1), "SKPUSH_BIN=" SKPUSH_BIN, "SKPUSH_STORE_BIN=" SKPUSH_STORE_BIN}))
        if (!std::regex_search(v, std::regex("^(SKPUSH_HOME|SKPUSH_STORE_DIR|XDG_CONFIG_HOME|XDG_DATA_HOME|WEB_DIR)=")))
            env.push_back(v);
    const auto wrapper = [&](const std::string& station, int n) {
        return Child(Lines{kWrapper, station}, env, s.out(n), s.err(n)).wait();
    };

    ASSERT_TRUE(endedWithZero(wrapper("hill", 1))) << readBytes(s.err(1));
    EXPECT_EQ(readBytes(s.out(1)), "skpush-run-once: 0 file(s) to upload\nskpush-run-once: the run went well\n");
    EXPECT_EQ(s.record("(d['ending'], d['ok'])"), R"(["done", true])");
    EXPECT_EQ(s.inst.get("FTP program running", "yes?"), "no");

    const struct {
        std::string station, error;
    } refused[] = {
        {"valley", "skpush-run-once: no settings for the station valley: " + config + "valley.conf\n"},
        {"../hill", "skpush-run-once: not a station name: ../hill\n"},
    };
    int n = 1;
    for (const auto& c : refused) {
        SCOPED_TRACE(c.station);
        const ExitStatus status = wrapper(c.station, ++n);
        EXPECT_TRUE(status.exited && status.code == 2);
        EXPECT_EQ(readBytes(s.err(n)), c.error);
    }
    EXPECT_EQ(filesIn(data), Lines{"hill"});
}

// After a run that failed part-way the stamp stays, so the next run lists the same files;
// skpush leaves out the one that went, and the one that failed goes again.
TEST(Standalone, AfterAFailedRunTheFilesThatWentAreNotSentAgain)
{
    Station s;
    TempDir site;
    std::filesystem::create_directories(site.path + "public_html/weather");
    skpush::test::TestServer server = skpush::test::TestServer::ftp(
        {"--root", site.path, "--user", "station", "--password", "pw", "--refuse", "b.htmtemp"});
    s.settings(server.port(), "pw", "[Connections]\nuse FTPS=no\n");
    s.page("a.htm", "a");
    s.page("b.htm", "b");
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const ExitStatus status = s.start()->wait();
        EXPECT_TRUE(status.exited && status.code == 1) << readBytes(s.err(run));
        EXPECT_EQ(readBytes(s.out(run)), "skpush-run-once: 2 file(s) to upload\n");
        EXPECT_EQ(s.record("[[t['remote'], t['result']] for t in d['transfers']]"),
                  run == 1 ? R"([["a.htm", "ok"], ["b.htm", "failed"]])" : R"([["a.htm", "skipped"], ["b.htm", "failed"]])");
    }
}

// A station whose server takes "index.htm" and then stalls, so that a run stays under way.
struct StalledStation {
    Station s;
    TempDir logs;
    std::string commands = logs.file("commands.txt");
    skpush::test::TestServer server =
        skpush::test::TestServer::hostileFtp({"--stall-after-150", "index.htm", "--log", commands});

    StalledStation()
    {
        s.settings(server.port(), "pw", "[Connections]\nuse FTPS=no\nuse rename=no\n");
        s.page("index.htm", "<html></html>");
    }
    // The wrapper started, once the server has taken the file's data and says no more.
    std::unique_ptr<Child> start()
    {
        auto wrapper = s.start();
        const auto until = std::chrono::steady_clock::now() + kHangGuard;
        while (!stalled() && wrapper->running() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        return wrapper;
    }
    bool stalled() const { return readBytes(commands).find("STOR index.htm") != std::string::npos; }
};

// A stop during a transfer that never finishes: a service manager's SIGTERM to the wrapper,
// or a Ctrl-C in the terminal (SIGINT to the wrapper's whole process group). skpush gets one
// signal either way, so the run aborts and ends in order within seconds (a second SIGINT
// would be Kill): its record says so, the handshake is reset, the wrapper reports the
// failure, and the file goes up again with the next run. While the run goes, a run started
// by the next tick is left out.
TEST(Standalone, AStopEndsTheRunInOrderAndRunsNeverOverlap)
{
    struct Case {
        const char* name;
        void (Child::*stop)(int);
        int signal;
    } cases[] = {
        {"SIGTERM to the wrapper", &Child::signal, SIGTERM},
        {"Ctrl-C", &Child::signalGroup, SIGINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StalledStation st;
        Station& s = st.s;
        auto stalled = st.start();
        ASSERT_TRUE(st.stalled()) << readBytes(s.err(1));
        EXPECT_EQ(s.record("d['ending']"), "running");

        auto next = s.start();
        ASSERT_TRUE(endedWithZero(next->wait()));
        EXPECT_EQ(readBytes(s.out(2)), "skpush-run-once: a run is still under way; this one is left out\n");

        const auto stop = std::chrono::steady_clock::now();
        ((*stalled).*(c.stop))(c.signal);
        const ExitStatus status = stalled->wait();
        EXPECT_LT(std::chrono::steady_clock::now() - stop, 10s);
        EXPECT_TRUE(status.exited && status.code == 1) << status.code << " " << status.signal;
        EXPECT_NE(readBytes(s.err(1)).find("the run ended (abort) with failures"), std::string::npos)
            << readBytes(s.err(1));
        EXPECT_EQ(s.record("(d['ending'], d['ok'])"), R"(["abort", false])");
        const long pid = std::stol(s.record("d['pid']"));
        EXPECT_NE(::kill(pid, 0), 0) << "skpush still runs";
        EXPECT_EQ(s.inst.get("FTP program running", "yes?"), "no");
        EXPECT_FALSE(s.inst.exists("skpush-run-once.stamp"));
    }
}

// A process that is gone, or a zombie left for whoever adopted it.
bool gone(long pid)
{
    if (::kill(static_cast<pid_t>(pid), 0) != 0)
        return true;
    const std::string stat = readBytes("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0;
}

// A wrapper killed with SIGKILL leaves its skpush running (in a session of its own), and its
// own lock goes: the next wrapper's skpush finds the running skpush's lock and takes nothing,
// and the wrapper leaves the run out. The running one keeps its record and ends in order.
TEST(Standalone, AWrapperKilledWithSigkillLetsNoSecondRunIn)
{
    StalledStation st;
    Station& s = st.s;
    auto killed = st.start();
    ASSERT_TRUE(st.stalled()) << readBytes(s.err(1));
    killed->signal(SIGKILL);
    killed->wait();
    const long pid = std::stol(s.record("d['pid']"));
    ASSERT_FALSE(gone(pid)) << "skpush went with its wrapper";
    const std::string record = s.inst.read("skpush-run.json");

    auto next = s.start();
    ASSERT_TRUE(endedWithZero(next->wait()));
    EXPECT_NE(readBytes(s.out(2)).find("skpush-run-once: another run of this store is under way; this one is left out\n"),
              std::string::npos)
        << readBytes(s.out(2)) << readBytes(s.err(2));
    EXPECT_EQ(s.inst.read("skpush-run.json"), record);
    EXPECT_EQ(s.inst.list("Files"), Lines{s.web.path + "/index.htm"}) << "the work stays for the next run";

    ::kill(static_cast<pid_t>(pid), SIGTERM);
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (!gone(pid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(gone(pid));
    EXPECT_EQ(s.record("d['ending']"), "abort");
    EXPECT_EQ(s.inst.get("FTP program running", "yes?"), "no");
}

// The authenticated report goes through timedreport, which runs on after skpush has ended:
// the wrapper ends only when it is sent, so a service manager that stops what the service
// left behind does not cut it off. (The mail server takes two seconds over the message.)
TEST(Standalone, TheWrapperWaitsForTheReportOfTimedreport)
{
    Station s;
    TempDir texts; // where the host's message files are; nothing there goes up
    skpush::test::SmtpServer mail({"--tls", "starttls", "--user", "station", "--password", "m4il-pw", "--delay-data", "2"});
    s.settings(1, "pw",
               "[New webfiles location]\nlocation=" + texts.path + "\n"
               "[Weather report email]\nSMTP server=127.0.0.1\nSMTP Port=" + std::to_string(mail.port()) +
               "\nStation name=Hill\nYour email=station@hill.example\nSMTP username=station\nSMTP password=m4il-pw\n"
               "[Weather report]\ndo auth login=yes\n");
    writeBytes(texts.file("report.txt"), "Temperature 12.3 C\r\n");

    auto run = s.start("doreport");
    ASSERT_TRUE(endedWithZero(run->wait())) << readBytes(s.err(1));
    const auto got = mail.received();
    ASSERT_EQ(got.size(), 1u) << readBytes(s.err(1));
    EXPECT_EQ(got[0].subject.rfind("WEATHER REPORT FROM: Hill ", 0), 0u);
    EXPECT_EQ(s.record("[(q['kind'], q['result']) for q in d['requests']]"), R"([["timedreport", "ok"]])");
}

} // namespace
