// Shared test fixtures: temporary folders, environment, a recording view and host, and a
// harness that runs the main form on the virtual clock against a store in a temp folder.
#pragma once

#include "frame/operations.h"
#include "frame/uploadform.h"
#include "platform/clock.h"
#include "platform/eventloop.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/store.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace skpush::test {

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

class RecordingView : public View {
public:
    void logAdded(const std::string& line) override { log.push_back(line); }
    void agendaAdded(const std::string& line) override { agenda.push_back(line); }
    void setWindowState(WindowState s) override { states.push_back(s); }
    void setTrayVisible(bool v) override { trayVisible = v; }
    void setProgress(int p) override { progress.push_back(p); }
    void setSpeed(const std::string& t) override { speed = t; }
    void setTitle(const std::string& t) override { title = t; }
    void setTrayHint(const std::string& t) override { trayHint = t; }
    void setTrayImage(int i) override { trayImage = i; }
    void filesAdded(const std::string& line) override { files.push_back(line); }
    std::vector<std::string> log, agenda, files;
    std::string speed, title, trayHint;
    int trayImage = 0;
    std::vector<WindowState> states;
    std::vector<int> progress;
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
        return 42;
    }
    WindowSystem& windows() override { return fakeWindows; }
    std::vector<std::string> heartbeats, executed;
    FakeWindows fakeWindows;
};

// Operations that record the order in which the agendas call them (and the flags they see),
// doing what keeps the agenda going, as the build's own stand-ins do, without the log line.
class RecordingOps : public Operations {
public:
    using Operations::Operations;
    std::vector<std::string> calls;
    void record(const std::string& name) { calls.push_back(name); }

    void networkupload() override { record("networkupload" + flagText("doingnetwork", f.st.doingnetwork)); }
    void clocksync() override
    {
        record("clocksync");
        if (finishSuspendedJobs) {
            f.clocksynctimer.setEnabled(false);
            f.st.httpdownloading = false;
        }
    }
    void mesodownload(int set) override
    {
        record("mesodownload" + std::to_string(set) + flagText("mesodownloading", f.st.mesodownloading));
        f.st.httpdownloading = false;
    }
    void aprsdatasend() override
    {
        record("aprsdatasend");
        if (finishSuspendedJobs)
            f.st.doingaprssendingnow = false;
    }
    void downloadhttpfiles() override
    {
        record("downloadhttpfiles " + join(f.st.FilesList) + " | " + join(f.st.remotefileslist) +
               flagText("1", f.st.httpdownloading) + flagText("2", f.st.httpdownloading2) +
               flagText("3", f.st.httpdownloading3));
        if (finishSuspendedJobs)
            f.st.httpdownloading = f.st.httpdownloading2 = f.st.httpdownloading3 = false;
    }
    void weatherbug() override { record("weatherbug" + flagText("doingweatherbug", f.st.doingweatherbug)); }
    void wunderground() override { record("wunderground" + flagText("mimehttpget", f.st.mimehttpget)); }
    void wundergroundwedal() override { record("wundergroundwedal" + flagText("doingwedal", f.st.doingwedal)); }
    void wundergroundawekas() override
    {
        record("wundergroundawekas" + flagText("doingawekas", f.st.doingawekas));
    }
    void hamweather() override { record("hamweather " + std::to_string(f.st.httphamweatherTimeout)); }
    void emailweatherwarningsend() override { record("emailweatherwarningsend"); }
    void emailweatherwarningsendsubjectaswell() override { record("emailweatherwarningsendsubjectaswell"); }
    void emailweatherreportsendglobe() override { record("emailweatherreportsendglobe"); }
    void emailweatherreportsendcustomeach() override { record("emailweatherreportsendcustomeach"); }
    void emailweatherreportsend() override
    {
        record("emailweatherreportsend" + flagText("sendaweekreport", f.st.sendaweekreport));
    }
    void emailweatherreportsend2() override { record("emailweatherreportsend2"); }
    void nextfileftpdownmetarstationftp() override { record("nextfileftpdownmetarstationftp"); }
    void nextfileftpdownmetarstation() override
    {
        record("nextfileftpdownmetarstation " + join(f.st.remotefileslist) +
               flagText("doingmetardownload", f.st.doingmetardownload));
    }
    void emailweatherreportsendcustomeachsubject() override { record("emailweatherreportsendcustomeachsubject"); }
    void emailweatherreportsendsubjectusername() override { record("emailweatherreportsendsubjectusername"); }
    void emailweatherreportsendsubject() override { record("emailweatherreportsendsubject"); }
    void emailmetar() override { record("emailmetar"); }
    void emailsynop() override { record("emailsynop"); }
    void emailformateddatasecure() override { record("emailformateddatasecure"); }
    void emailformateddata() override { record("emailformateddata"); }
    void emailformateddata2() override { record("emailformateddata2"); }
    void anythingweather() override { record("anythingweather"); }
    void DoFTPTransfer2ndserver() override
    {
        record("DoFTPTransfer2ndserver " + join(f.st.FilesList) + " | " + join(f.st.remotefileslist));
    }
    void DoFTPTransfer2ndserver2() override
    {
        record("DoFTPTransfer2ndserver2 " + join(f.st.FilesList) + " | " + join(f.st.remotefileslist));
    }
    void AWS09download() override { record("AWS09download"); }
    void ftpdown() override
    {
        record(std::string("ftpdown") + (f.st.ftpdown2 ? " 2" : "") + (f.st.ftpdown3 ? " 3" : ""));
    }
    void logintomainftpserver() override
    {
        record("logintomainftpserver");
        f.whatnextftp();
    }
    void logintomainsftpserver() override
    {
        record("logintomainsftpserver");
        f.whatnextftp();
    }
    void logoffmainserver() override { record("logoffmainserver"); }
    void uploadtootherservers() override
    {
        record("uploadtootherservers");
        if (otherServersReenter)
            f.whatnextftp();
    }
    void createwapdirectory() override { record("createwapdirectory"); }
    void remotecontrol() override { record("remotecontrol"); }
    void dodownloadupload(int list) override { record("dodownloadupload" + std::to_string(list)); }
    void dogrouped(int group) override { record("dogrouped" + std::to_string(group)); }
    void dobackupupload() override { record("dobackupupload"); }
    void doextreme() override { record("doextreme"); }
    void doupload() override { record("doupload"); }
    void domanual() override { record("domanual"); }
    void dowapupload() override { record("dowapupload"); }
    void shareftplogon(const std::string& host) override { record("shareftplogon " + host); }
    void clisocketdisconnect() override { record("clisocketdisconnect"); }
    void aprsdatasend2() override { record("aprsdatasend2"); }
    void aprsdatasend3() override { record("aprsdatasend3"); }
    void interruptclient(const std::string& name) override { record("interrupt " + name); }

    // When false, suspending jobs leave their flag set (their completion comes later).
    bool finishSuspendedJobs = true;
    // When true, the other-servers chain calls the FTP agenda step at its end.
    bool otherServersReenter = true;

private:
    static std::string flagText(const std::string& name, bool on) { return on ? " " + name : ""; }
    static std::string join(const std::vector<std::string>& v)
    {
        std::string out;
        for (const auto& s : v)
            out += (out.empty() ? "" : ",") + s;
        return out;
    }
};

// A run of the main form on the virtual clock, its program folder and store in a temp folder.
class FormHarness {
public:
    FormHarness()
        : home_("SKPUSH_HOME", dir.path), storeDir_("SKPUSH_STORE_DIR", dir.path), loop(clock),
          form(std::make_unique<Tuploadform>(loop, view, host, dir.path))
    {
        auto recording = std::make_unique<RecordingOps>(*form);
        ops = recording.get();
        form->setOperations(std::move(recording));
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
    RecordingOps* ops;
};

} // namespace skpush::test
