// Shared test fixtures: temporary folders, environment, a recording view and host, and a
// harness that runs the main form on the virtual clock against a store in a temp folder.
#pragma once

#include "fakesubsystems.h"
#include "frame/uploadform.h"
#include "platform/clock.h"
#include "platform/eventloop.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/store.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace skpush::test {

// The environment of a program the tests start with `home` as its program and store folder:
// this process's environment without any display (the run is headless), and then `extra`.
inline std::vector<std::string> programEnvironment(const std::string& home, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        bool drop = false;
        for (const char* name : {"SKPUSH_HOME=", "SKPUSH_STORE_DIR=", "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="})
            drop = drop || v.rfind(name, 0) == 0;
        if (!drop)
            env.push_back(v);
    }
    env.push_back("SKPUSH_HOME=" + home);
    env.push_back("SKPUSH_STORE_DIR=" + home);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "skpush-test-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
        path += '/';
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + name; }
    std::string path; // with a trailing separator
};

inline std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every file under a folder (none when it is not there), as paths relative to it, sorted.
inline std::vector<std::string> filesUnder(const std::string& root)
{
    std::vector<std::string> out;
    if (!std::filesystem::exists(root))
        return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out.push_back(std::filesystem::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name))
    {
        if (const char* old = std::getenv(name_.c_str())) {
            had_ = true;
            old_ = old;
        }
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (had_)
            ::setenv(name_.c_str(), old_.c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

// The local time zone of a test (TZ), for the texts of dates and times.
class ScopedTZ {
public:
    explicit ScopedTZ(const std::string& tz) : env_("TZ", tz) { ::tzset(); }
    ~ScopedTZ() { ::tzset(); }

private:
    ScopedEnv env_;
};

// A write lock on a store file, held by an SQLite connection of the test (as a host's own
// write, or an SQLite client left open, holds it) until release.
class StoreLock {
public:
    explicit StoreLock(const std::string& path)
    {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK ||
            sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot lock " + path + ": " + sqlite3_errmsg(db_));
    }
    ~StoreLock() { release(); }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    void release()
    {
        if (!db_)
            return;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
};

class RecordingView : public View {
public:
    void logAdded(const std::string& line) override { log.push_back(line); }
    void agendaAdded(const std::string& line) override { agenda.push_back(line); }
    void setWindowState(WindowState s) override { states.push_back(s); }
    void setTrayVisible(bool v) override { trayVisible = v; }
    void setProgress(int p) override { progress.push_back(p); }
    void setDownloadProgress(int p) override { downloadProgress.push_back(p); }
    void setSpeed(const std::string& t) override { speed = t; }
    void setTitle(const std::string& t) override { title = t; }
    void setTrayHint(const std::string& t) override { trayHint = t; }
    void setTrayImage(int i) override { trayImage = i; }
    void filesAdded(const std::string& line) override { files.push_back(line); }
    void setLocalFiles(const std::vector<std::string>& names) override { localFiles = names; }
    std::vector<std::string> log, agenda, files, localFiles;
    std::string speed, title, trayHint;
    int trayImage = 0;
    std::vector<WindowState> states;
    std::vector<int> progress, downloadProgress;
    bool trayVisible = false;
};

class FakeWindows : public WindowSystem {
public:
    struct Window {
        WindowHandle handle;
        std::string title;
        bool minimized = false;
    };
    std::vector<WindowHandle> topLevelWindows() override
    {
        std::vector<WindowHandle> out;
        for (const auto& w : windows)
            out.push_back(w.handle);
        return out;
    }
    std::string windowTitle(WindowHandle h, size_t maxChars) override
    {
        for (const auto& w : windows)
            if (w.handle == h)
                return w.title.substr(0, maxChars);
        return {};
    }
    bool isMinimized(WindowHandle h) override
    {
        for (const auto& w : windows)
            if (w.handle == h)
                return w.minimized;
        return false;
    }
    void restore(WindowHandle h) override { actions.push_back("restore " + std::to_string(h)); }
    void bringToTop(WindowHandle h) override { actions.push_back("top " + std::to_string(h)); }
    void sendKey(const KeyEvent& e) override { keys.push_back(e); }
    std::vector<Window> windows;
    std::vector<std::string> actions;
    std::vector<KeyEvent> keys;
};

class FakeHost : public Host {
public:
    void sendHeartbeat(uint16_t lparam, const std::string& text) override
    {
        heartbeats.push_back(std::to_string(lparam) + " " + text);
    }
    int executeFile(const std::string& fileName, const std::string&, const std::string&, int) override
    {
        executed.push_back(fileName);
        return executeResult;
    }
    WindowSystem& windows() override { return fakeWindows; }
    // The machine's clock is never touched: the times asked for are recorded, and the
    // setting is refused with clockRefusal when that is not empty.
    std::string setClock(WallTime t) override
    {
        clockSettings.push_back(t);
        return clockRefusal;
    }
    std::vector<std::string> heartbeats, executed;
    int executeResult = 42; // the shell's result: above 32 when the program started
    FakeWindows fakeWindows;
    std::vector<WallTime> clockSettings;
    std::string clockRefusal;
};

// A run of the main form on the virtual clock, its program folder and store in a temp folder.
// Its subsystems are the recording fakes, or the program's own. The run shows itself on the
// recording view, or on the view given.
class FormHarness {
public:
    enum Kind { Recorded, Real };
    explicit FormHarness(Kind kind = Recorded, View* shownOn = nullptr)
        : home_("SKPUSH_HOME", dir.path), storeDir_("SKPUSH_STORE_DIR", dir.path), loop(clock),
          form(std::make_unique<Tuploadform>(loop, shownOn ? *shownOn : static_cast<View&>(view), host, dir.path))
    {
        if (kind == Real)
            return;
        Subsystems& s = subs();
        install<RecordingMainServer>(s.mainserver);
        install<RecordingOtherServers>(s.otherservers);
        install<RecordingNetworks>(s.networks);
        install<RecordingAprs>(s.aprs);
        install<RecordingMail>(s.mail);
        install<RecordingDownloads>(s.downloads);
        install<RecordingConnection>(s.connection);
        install<RecordingClockSync>(s.clocksync);
    }

    Subsystems& subs() { return form->subsystems(); }
    RunState& st() { return form->st; }
    // Puts a fake (made with the run and the call log) in the place of a subsystem.
    template <typename Fake, typename Base>
    Fake& install(std::unique_ptr<Base>& slot)
    {
        auto fake = std::make_unique<Fake>(form->run(), ops);
        Fake& ref = *fake;
        slot = std::move(fake);
        return ref;
    }

    // The store of the run, opened beside the run's own connection (as a host would).
    SettingsStore& store()
    {
        if (!store_)
            store_ = SettingsStore::open(storePath(storeNameFor(dir.path)));
        return *store_;
    }
    void set(const std::string& section, const std::string& ident, const std::string& value)
    {
        store().WriteString(section, ident, value);
    }
    std::string get(const std::string& section, const std::string& ident)
    {
        return store().ReadString(section, ident, "");
    }
    void add(const std::string& section, const std::vector<std::string>& names)
    {
        for (const auto& n : names)
            store().WriteString(section, n, "");
    }
    void touch(const std::string& name) { writeTextLines(dir.file(name), {}); }
    std::vector<std::string> lines(const std::string& name) { return readTextLines(dir.file(name)); }

    // FormCreate and the loop until the run closes (or nothing more can happen).
    void run()
    {
        form->FormCreate();
        if (!form->closed())
            loop.run();
    }
    bool logged(const std::string& line) const
    {
        return std::find(view.log.begin(), view.log.end(), line) != view.log.end();
    }
    bool loggedStartingWith(const std::string& prefix) const
    {
        return std::any_of(view.log.begin(), view.log.end(),
                           [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; });
    }
    // Index of the first log line equal to `line`, or -1.
    long indexOf(const std::string& line) const
    {
        auto it = std::find(view.log.begin(), view.log.end(), line);
        return it == view.log.end() ? -1 : static_cast<long>(it - view.log.begin());
    }

    TempDir dir;

private:
    ScopedEnv home_, storeDir_;
    std::unique_ptr<SettingsStore> store_;

public:
    VirtualClock clock;
    EventLoop loop;
    RecordingView view;
    FakeHost host;
    std::unique_ptr<Tuploadform> form;
    CallLog ops;
};

} // namespace skpush::test
