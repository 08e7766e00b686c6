// The desktop window, on Qt's offscreen platform: the start modes from the store, the buttons
// and the tray icon acting on the run, the progress display, the displays of the session log,
// a transfer that a click stops while it runs, and the built skpush with its window shown.
#include "servers.h"
#include "testutil.h"
#include "transfer/progress.h"
#include "window/desktop.h"
#include "window/qtwindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTextBlock>
#include <QTimer>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace skpush::test {
namespace {

const std::string kCaptionText = kCaption;
const char* const kQuitting = "Quitting ....please wait 3 seconds....";
const char* const kEndOfRun = "Doing abort procedure/program close...";

std::vector<std::string> linesOf(const QPlainTextEdit* memo)
{
    std::vector<std::string> out;
    for (QTextBlock b = memo->document()->begin(); b.isValid(); b = b.next())
        out.push_back(b.text().toStdString());
    if (out.size() == 1 && out[0].empty())
        out.clear(); // an empty memo
    return out;
}

bool shows(const QPlainTextEdit* memo, const std::string& line)
{
    const auto lines = linesOf(memo);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> itemsOf(const QListWidget* list)
{
    std::vector<std::string> out;
    for (int i = 0; i < list->count(); ++i)
        out.push_back(list->item(i)->text().toStdString());
    return out;
}

// A run shown on the window, on the virtual clock.
struct WindowRun {
    QtWindow window;
    FormHarness h;

    explicit WindowRun(FormHarness::Kind kind = FormHarness::Recorded) : h(kind, &window)
    {
        window.bind(h.form.get());
    }
    ~WindowRun() { window.bind(nullptr); }

    // The start-up and the start timer.
    void start()
    {
        h.form->FormCreate();
        h.clock.advance(1000);
        h.loop.pump();
    }
    // The loop takes what the window posted.
    void settle()
    {
        for (int i = 0; i < 3 && h.loop.pump(); ++i) {
        }
    }
    const WindowControls& c() const { return window.controls(); }
    std::string title() { return window.window().windowTitle().toStdString(); }
    std::string hint() { return window.tray().toolTip().toStdString(); }
};

// A dial-up installation: with no connection to make, the run waits after its start.
void dialUp(FormHarness& h) { h.set("Cablemodem", "option", "false"); }

TEST(Window, StartsAsTheStoreSays)
{
    struct Case {
        const char* name;
        std::vector<std::array<const char*, 3>> settings;
        bool shown, minimized, icon;
    };
    const Case cases[] = {
        {"nothing set: hidden, only the tray icon", {}, false, false, true},
        {"hidden without the icon: invisible", {{"Start minimized", "option no icon", "yes"}}, false, false, false},
        {"minimized on the task bar", {{"Start minimized in task bar", "option", "yes"}}, true, true, true},
        {"shown", {{"Start minimized", "option", "no"}}, true, false, true},
        {"shown, where \"no icon\" does not count",
         {{"Start minimized", "option", "no"}, {"Start minimized", "option no icon", "yes"}},
         true,
         false,
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        WindowRun r;
        dialUp(r.h);
        for (const auto& [section, ident, value] : k.settings)
            r.h.set(section, ident, value);
        r.start();
        EXPECT_EQ(r.window.window().isVisible(), k.shown);
        EXPECT_EQ(r.window.window().isMinimized(), k.minimized);
        EXPECT_EQ(r.window.tray().isVisible(), k.icon);
        EXPECT_EQ(r.title(), kCaptionText);
        EXPECT_EQ(r.hint(), kTrayHint);
        if (k.minimized) {
            EXPECT_EQ(r.h.get("Start minimized", "option"), "no");
        }
    }
}

TEST(Window, ButtonsTrayIconAndCloseActOnTheRun)
{
    struct Case {
        const char* name;
        bool hiddenFirst;
        std::function<void(QtWindow&)> press;
        bool shownAfter, closed, quitting, emailStepRan;
    };
    auto click = [](QPushButton* WindowControls::*b) {
        return [b](QtWindow& w) { (w.controls().*b)->click(); };
    };
    auto tray = [](QSystemTrayIcon::ActivationReason why) {
        return [why](QtWindow& w) { emit w.tray().activated(why); };
    };
    const Case cases[] = {
        {"Hide", false, click(&WindowControls::Button2), false, false, false, false},
        // The dial-up run had not started its e-mail agenda; the skip does, and with nothing
        // left to do the run ends.
        {"Skip agenda", false, click(&WindowControls::Button5), false, true, false, true},
        {"Kill", false, click(&WindowControls::Button4), false, true, false, false},
        // Abort on a dial-up connection leaves the run to end by itself.
        {"Abort", false, click(&WindowControls::Button1), true, false, true, false},
        {"tray click", true, tray(QSystemTrayIcon::Trigger), true, false, false, false},
        {"tray double click", false, tray(QSystemTrayIcon::DoubleClick), false, false, false, false},
        {"the window's close", false, [](QtWindow& w) { w.window().close(); }, false, true, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        WindowRun r;
        dialUp(r.h);
        r.h.set("Start minimized", "option", "no");
        r.h.add("Agenda email", {"dowunderground"});
        r.start();
        ASSERT_TRUE(r.window.window().isVisible());
        if (k.hiddenFirst)
            r.window.window().hide();
        k.press(r.window);
        r.settle();
        EXPECT_EQ(r.window.window().isVisible(), k.shownAfter);
        EXPECT_EQ(r.h.form->closed(), k.closed);
        EXPECT_EQ(shows(r.c().ConnLog, kQuitting), k.quitting);
        // Abort and the end of run tell the host that the run is over; Kill does not.
        EXPECT_EQ(r.h.get("FTP program running", "yes?"), k.quitting || k.emailStepRan ? "no" : "yes");
        EXPECT_EQ(shows(r.c().ConnLog, "Checking for what else to do..."), k.emailStepRan);
        EXPECT_EQ(r.h.ops.calls == std::vector<std::string>{"wunderground"}, k.emailStepRan) << joined(r.h.ops.calls);
        // Kill and the window's close end the run without its end.
        EXPECT_EQ(shows(r.c().ConnLog, kEndOfRun), k.emailStepRan);
    }
}

// The gauge, the speed figure, the title and the tray hint as transfer events come in.
TEST(Window, ProgressDisplayFollowsTheTransfer)
{
    WindowRun r;
    dialUp(r.h);
    r.start();
    const auto ms = [&](int64_t n) { r.h.clock.advance(n); };
    struct Step {
        const char* what;
        std::function<void(TransferProgress&)> event;
        int gauge;
        const char* speed;
        const char* title; // the title ahead of the caption, and the tray hint
        int image;
    };
    const Step steps[] = {
        {"a 250 000-byte file at 125 000 bytes after 0.5 s",
         [&](TransferProgress& p) {
             p.startfile(250000, "index.htm");
             p.transferstarts();
             ms(500);
             p.ftpclientTransfer(125000);
         },
         50, "2500.0", "50% index.htm", 1},
        {"the one-second timer", [&](TransferProgress&) { r.h.form->Timer1Timer(); }, 50, "2500.0", "50% index.htm", 0},
        {"50 000 bytes more after 0.5 s",
         [&](TransferProgress& p) {
             ms(500);
             p.ftpclientTransfer(175000);
         },
         70, "1000.0", "70% index.htm", 1},
        {"a second event in the same tick: no figure",
         [&](TransferProgress& p) { p.ftpclientTransfer(200000); }, 80, "", "80% index.htm", 1},
        {"a file of 101 bytes moves neither gauge nor title",
         [&](TransferProgress& p) {
             r.h.form->Timer1Timer();
             p.startfile(101, "tiny.txt");
             p.transferstarts();
             ms(100);
             p.ftpclientTransfer(101);
         },
         0, "", "80% index.htm", 0},
        {"SFTP names its own remote file; its speed is the session's, over a second",
         [&](TransferProgress& p) {
             p.startfile(200000, "graph.png");
             p.transferstarts();
             p.sessionBytes(400000);
             ms(1000);
             p.sessionBytes(500000);
             p.SFTPclientTransfer(50000, "graph.png");
         },
         25, "1000.0", "25% graph.png", 1},
        {"SFTP keeps its last figure between two figures",
         [&](TransferProgress& p) { p.SFTPclientTransfer(100000, "graph.png"); }, 50, "1000.0", "50% graph.png", 1},
    };
    TransferProgress progress(r.h.form->run());
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.event(progress);
        EXPECT_EQ(r.c().progressgauge2->value(), s.gauge);
        EXPECT_EQ(r.c().progressgauge2->text().toStdString(), std::to_string(s.gauge) + "%");
        EXPECT_EQ(r.c().speed->text().toStdString(), s.speed);
        EXPECT_EQ(r.title(), std::string(s.title) + " - " + kCaptionText);
        EXPECT_EQ(r.hint(), s.title);
        EXPECT_EQ(r.window.trayImage(), s.image);
    }
    EXPECT_EQ(r.c().remotefile->text().toStdString(), "graph.png");
}

// The session log, the agenda display, the uploaded-files memo and the lists show what the
// run writes to them, one display line per line, whatever the line holds.
TEST(Window, DisplaysShowEachLineOfTheRun)
{
    WindowRun r;
    dialUp(r.h);
    r.h.add("Files", {"/web/index.htm", "/web/graph.gif"});
    r.start();
    EXPECT_EQ(r.c().speed->text().toStdString(), "---");
    EXPECT_EQ(itemsOf(r.c().ListBoxlocal), (std::vector<std::string>{"/web/index.htm", "/web/graph.gif"}));

    skpush::Run& run = r.h.form->run();
    const size_t before = linesOf(r.c().ConnLog).size();
    run.Log("PASS secret-word");
    run.Log("550 refused\r\nPASS injected");
    run.Log(std::string(100000, 'x'));
    run.Log("caf\xe9 \xff bytes");
    run.Log2("FTP upload of files");
    run.log.addfile("Uploading /web/index.htm -> index.htm");

    const auto log = linesOf(r.c().ConnLog);
    ASSERT_EQ(log.size(), before + 4);
    EXPECT_EQ(log[before], "PASSWORD=****");
    // The session log escapes control characters before any display sees them.
    EXPECT_EQ(log[before + 1], "550 refused\\r\\nPASS injected");
    EXPECT_LT(log[before + 2].size(), 10000u);
    EXPECT_EQ(log[before + 2].compare(0, 100, std::string(100, 'x')), 0);
    EXPECT_EQ(log[before + 3].compare(0, 3, "caf"), 0);
    for (const auto& line : log)
        EXPECT_EQ(line.find("secret-word"), std::string::npos);
    EXPECT_EQ(linesOf(r.c().Memoagenda), std::vector<std::string>{"FTP upload of files"});
    EXPECT_EQ(linesOf(r.c().Memofiles), std::vector<std::string>{"Uploading /web/index.htm -> index.htm"});
}

TEST(Window, PlatformsFromTheEnvironment)
{
    struct Case {
        const char *qpa, *wayland, *display, *platforms;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, ""},
        {"", "", "", ""},
        {nullptr, nullptr, ":0", "xcb"},
        {nullptr, "wayland-0", nullptr, "wayland"},
        {nullptr, "wayland-0", ":0", "wayland;xcb"},
        {"offscreen", nullptr, ":0", "offscreen"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(windowPlatforms(k.qpa, k.wayland, k.display), k.platforms)
            << (k.qpa ? k.qpa : "-") << " " << (k.wayland ? k.wayland : "-") << " " << (k.display ? k.display : "-");
}

// ---- against a real server

using Setting = std::array<std::string, 3>;

// The settings of a run that logs on to the test server on this port with its window shown.
std::vector<Setting> shownRunOn(int port)
{
    return {{"Connections", "FTPHost", "127.0.0.1"},   {"Connections", "FTP Port", std::to_string(port)},
            {"Connections", "FTPUsername", "station"}, {"Connections", "FTPPassword", "secret"},
            {"Connections", "use passive", "yes"},     {"Start minimized", "option", "no"}};
}

// The server never answers the upload: the run waits in the transfer, and a click on Kill
// still reaches it there and ends it.
TEST(Window, AClickStopsATransferThatWaits)
{
    TempDir site;
    TestServer server = TestServer::ftp(
        {"--root", site.path, "--user", "station", "--password", "secret", "--stall-on", "big.bin"});
    WindowRun r(FormHarness::Real);
    for (const auto& [section, ident, value] : shownRunOn(server.port()))
        r.h.set(section, ident, value);
    // Should the click be lost, the server's silence ends the wait after 20 s.
    r.h.set("FTP timeout", "period", "2");
    const std::string big = r.h.dir.file("big.bin");
    writeBytes(big, std::string(200000, 'b'));
    r.h.add("Files", {big});
    r.h.add("Remote Files", {"big.bin"});
    r.h.add("Agenda", {"doupload"});

    bool clicked = false;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (!clicked && shows(r.c().ConnLog, "STOR big.bin")) {
            clicked = true;
            r.c().Button4->click();
        }
    });
    watcher.start(10);
    r.h.run();

    EXPECT_TRUE(clicked);
    EXPECT_TRUE(r.h.form->closed());
    EXPECT_FALSE(r.window.window().isVisible());
    EXPECT_FALSE(shows(r.c().ConnLog, kEndOfRun)) << "the transfer ran to its time-out";
    EXPECT_FALSE(std::filesystem::exists(site.path + "big.bin"));
}

// ---- the built program

struct ProgramRun {
    int exitCode = -1;
    bool hung = false;
    std::string log; // stderr: the session log
};

// Runs skpush in `home` with these variables added to its environment (which names no
// display of its own); a run that takes longer than the guard is killed.
ProgramRun runSkpush(const TempDir& home, const std::vector<std::string>& vars, const std::string& program = SKPUSH_BIN)
{
    const std::vector<std::string> env = programEnvironment(home.path, vars);

    const std::string errPath = home.file("stderr.txt");
    detail::Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    detail::Fd err(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const pid_t pid = detail::spawn({program}, in.get(), err.get(), err.get(), false, &env);
    ProgramRun out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            detail::waitFor(pid);
            out.hung = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!out.hung && WIFEXITED(status))
        out.exitCode = WEXITSTATUS(status);
    out.log = readBytes(errPath);
    return out;
}

// A host's run on a desktop: the window is shown, the files go up, and the run ends by
// itself; the picture of the window at the end shows the last file's gauge full.
TEST(Window, TheProgramUploadsWithItsWindowShownAndEnds)
{
    TempDir home, site;
    TestServer server = TestServer::ftp({"--root", site.path, "--user", "station", "--password", "secret"});
    const std::string page = home.file("index.htm"), graph = home.file("graph.png");
    writeBytes(page, std::string(3072, 'p'));
    writeBytes(graph, std::string(40960, 'g'));
    {
        ScopedEnv storeDir("SKPUSH_STORE_DIR", home.path);
        auto store = SettingsStore::open(storePath(storeNameFor(home.path)));
        std::vector<Setting> settings = shownRunOn(server.port());
        settings.insert(settings.end(), {{"Agenda", "doupload", ""},
                                         {"Files", page, ""},
                                         {"Files", graph, ""},
                                         {"Remote Files", "index.htm", ""},
                                         {"Remote Files", "graph.png", ""}});
        for (const auto& [section, ident, value] : settings)
            store->WriteString(section, ident, value);
    }
    const std::string picture = home.file("window.png");
    const ProgramRun run = runSkpush(home, {"QT_QPA_PLATFORM=offscreen", "SKPUSH_WINDOW_PICTURE=" + picture});
    ASSERT_FALSE(run.hung) << run.log;
    EXPECT_EQ(run.exitCode, 0) << run.log;
    EXPECT_NE(run.log.find(kEndOfRun), std::string::npos) << run.log;
    EXPECT_EQ(readBytes(site.path + "index.htm"), readBytes(page));
    EXPECT_EQ(readBytes(site.path + "graph.png"), readBytes(graph));

    const QImage shot(QString::fromStdString(picture));
    ASSERT_FALSE(shot.isNull()) << "no picture of the window";
    EXPECT_EQ(shot.size(), QSize(732, 552));
    // Near the gauge's left and right ends: blue when the last file reached 100%.
    for (int x : {22, 300})
        EXPECT_EQ(shot.pixelColor(x, 247), QColor(0, 0, 255)) << "x=" << x;
}

// A display named but out of reach (a stale DISPLAY in a service's environment): the run
// goes on headless and does its work.
TEST(Window, AnUnreachableDisplayMeansAHeadlessRun)
{
    TempDir home;
    const ProgramRun run = runSkpush(home, {"DISPLAY=:1077"});
    ASSERT_FALSE(run.hung) << run.log;
    EXPECT_EQ(run.exitCode, 0) << run.log;
    EXPECT_NE(run.log.find("No display can be reached (DISPLAY=:1077); the run goes on without its window\n"),
              std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find(kEndOfRun), std::string::npos) << run.log;
}

// skpush loads the window from its module only when there is a display. A copy of skpush
// whose module is missing, or is no module, still runs, headless, and says why.
TEST(Window, WithoutItsModuleTheRunGoesHeadless)
{
    struct Case {
        const char* module; // what lies beside the copy as its module (null: nothing)
        const char* line;   // what the run says
    } cases[] = {
        {nullptr, "The window is not installed (skpush-window.so in "},
        {"not a module", "The window cannot be loaded ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A module installed on this machine is the copy's when none lies beside it.
        if (!c.module && std::filesystem::exists(SKPUSH_WINDOW_MODULE_DIR "/skpush-window.so"))
            continue;
        TempDir home, copy;
        const std::string program = copy.file("skpush");
        std::filesystem::copy_file(SKPUSH_BIN, program);
        if (c.module)
            writeBytes(copy.file("skpush-window.so"), c.module);
        const ProgramRun run = runSkpush(home, {"QT_QPA_PLATFORM=offscreen"}, program);
        ASSERT_FALSE(run.hung) << run.log;
        EXPECT_EQ(run.exitCode, 0) << run.log;
        const size_t at = run.log.find(c.line);
        ASSERT_NE(at, std::string::npos) << run.log;
        EXPECT_NE(run.log.find("; the run goes on without its window\n", at), std::string::npos) << run.log;
        EXPECT_NE(run.log.find(kEndOfRun), std::string::npos) << run.log;
    }
}

} // namespace
} // namespace skpush::test

int main(int argc, char** argv)
{
    // The window's tests run on Qt's platform without a screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::setlocale(LC_ALL, "C");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
