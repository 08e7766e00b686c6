// Subsystems that record the order in which the agendas, timers and the log call their
// operations (and the flags they see), doing only what keeps the agenda going, as the
// build's own stand-ins do, without their log lines.
#pragma once

#include "connect/clocksync.h"
#include "connect/connection.h"
#include "download/downloads.h"
#include "mail/mail.h"
#include "networks/aprs.h"
#include "networks/networks.h"
#include "upload/mainserver.h"
#include "upload/otherservers.h"

#include <string>
#include <vector>

namespace skpush::test {

// What the fakes record, and how they behave.
struct CallLog {
    // Each entry is an operation name, sometimes followed by a suffix: the flags that were set
    // during the call, a number, or joined file lists. Tests compare the whole vector with
    // expected strings, so the spacing of these suffixes matters.
    std::vector<std::string> calls;
    // When false, suspending jobs leave their flag set (their completion comes later).
    bool finishSuspendedJobs = true;
    // When true, the other-servers chain calls the FTP agenda step at its end.
    bool otherServersReenter = true;
    // Appends in call order and never merges entries, so an operation that is entered twice shows
    // up twice.
    void record(const std::string& name) { calls.push_back(name); }
};

// Returns the name with a leading space when the flag is on and an empty string when it is off.
// For example, "networkupload" with doingnetwork set becomes "networkupload doingnetwork".
inline std::string flagText(const std::string& name, bool on) { return on ? " " + name : ""; }
// Joins the strings with commas and no trailing comma: {"EGLL", "EDDF"} gives "EGLL,EDDF", and an
// empty vector gives "".
inline std::string joined(const std::vector<std::string>& v)
{
    std::string out;
    for (const auto& s : v)
        out += (out.empty() ? "" : ",") + s;
    return out;
}

// A fake of subsystem Base: its stop is recorded as "stop <name>".
template <typename Base>
class Recording : public Base {
public:
    // Base must be constructible from a Run&. The CallLog is held by reference, so it must outlive
    // the fake. The name pointer is kept as given, which is why callers pass string literals.
    Recording(Run& run, CallLog& log, const char* name) : Base(run), log(log), name_(name) {}
    // Stopping is only recorded; nothing of Base's own stop runs.
    void stop() override { log.record(std::string("stop ") + name_); }

protected:
    // Protected, so that the fakes and the tests' own subclasses (Nesting, Uploading) write into
    // the same CallLog.
    void record(const std::string& call) { log.record(call); }
    CallLog& log;

private:
    const char* name_;
};

// Only the two log-on operations call back into the FTP step, which is what carries the FTP agenda
// on to its items. The item uploads and the log-off only record and return to their caller.
class RecordingMainServer : public Recording<MainServer> {
public:
    RecordingMainServer(Run& run, CallLog& log) : Recording(run, log, "mainserver") {}
    void logintomainftpserver() override
    {
        record("logintomainftpserver");
        // The tests expect the FTP items to follow the log-on, so without this call the run would
        // stop at "logintomainftpserver".
        run.whatnextftp();
    }
    void logintomainsftpserver() override
    {
        record("logintomainsftpserver");
        run.whatnextftp();
    }
    void logoffmainserver() override { record("logoffmainserver"); }
    void createwapdirectory() override { record("createwapdirectory"); }
    void remotecontrol() override { record("remotecontrol"); }
    // The list number is appended with no space, giving "dodownloadupload1" for the first list.
    void dodownloadupload(int list) override { record("dodownloadupload" + std::to_string(list)); }
    void dogrouped(int group) override { record("dogrouped" + std::to_string(group)); }
    void dobackupupload() override { record("dobackupupload"); }
    void doextreme() override { record("doextreme"); }
    void doupload() override { record("doupload"); }
    void domanual() override { record("domanual"); }
    void dowapupload() override { record("dowapupload"); }
};

class RecordingOtherServers : public Recording<OtherServers> {
public:
    RecordingOtherServers(Run& run, CallLog& log) : Recording(run, log, "otherservers") {}
    void DoFTPTransfer2ndserver() override
    {
        // Records the local and remote lists that the agenda put into run.st before the call, as
        // "local | remote". For example, the grouped case gives "DoFTPTransfer2ndserver g1.htm |
        // r1.htm".
        record("DoFTPTransfer2ndserver " + joined(run.st.FilesList) + " | " + joined(run.st.remotefileslist));
    }
    void DoFTPTransfer2ndserver2() override
    {
        record("DoFTPTransfer2ndserver2 " + joined(run.st.FilesList) + " | " + joined(run.st.remotefileslist));
    }
    void logintowapftpserver() override { record("logintowapftpserver"); }
    void uploadtootherservers() override
    {
        record("uploadtootherservers");
        // When otherServersReenter is set, the FTP step runs nested inside this operation.
        // NestedStepsEndTheRunOnce relies on that to reach the end from inside the call.
        if (log.otherServersReenter)
            run.whatnextftp();
    }
    void anythingweather() override { record("anythingweather"); }
    void AWS09download() override { record("AWS09download"); }
};

class RecordingNetworks : public Recording<StationNetworks> {
public:
    RecordingNetworks(Run& run, CallLog& log) : Recording(run, log, "networks") {}
    // Each network upload records the flag the agenda raised around it. Seeing the flag here
    // proves it was up during the call, and EmailKeywords then checks that it is down afterwards.
    void networkupload() override { record("networkupload" + flagText("doingnetwork", doingnetwork)); }
    void weatherbug() override { record("weatherbug" + flagText("doingweatherbug", doingweatherbug)); }
    void wunderground() override { record("wunderground" + flagText("mimehttpget", mimehttpget)); }
    void wundergroundwedal() override { record("wundergroundwedal" + flagText("doingwedal", doingwedal)); }
    void wundergroundawekas() override { record("wundergroundawekas" + flagText("doingawekas", doingawekas)); }
    // Records the HTTP timeout the agenda configured: 30 with no setting, or 45 when
    // Hamweather/timer is "45".
    void hamweather() override { record("hamweather " + std::to_string(httphamweather.Timeout)); }
};

class RecordingAprs : public Recording<AprsSender> {
public:
    RecordingAprs(Run& run, CallLog& log) : Recording(run, log, "aprs") {}
    void aprsdatasend() override
    {
        record("aprsdatasend");
        // With finishSuspendedJobs false the flag stays set, which stands for a send still in
        // progress. The agenda then waits until the test clears the flag and calls the e-mail
        // step.
        if (log.finishSuspendedJobs)
            run.st.doingaprssendingnow = false;
    }
    void aprsdatasend2() override { record("aprsdatasend2"); }
    void aprsdatasend3() override { record("aprsdatasend3"); }
    void clisocketdisconnect() override { record("clisocketdisconnect"); }
};

class RecordingMail : public Recording<Mail> {
public:
    RecordingMail(Run& run, CallLog& log) : Recording(run, log, "mail") {}
    void emailweatherwarningsend() override { record("emailweatherwarningsend"); }
    void emailweatherwarningsendsubjectaswell() override { record("emailweatherwarningsendsubjectaswell"); }
    void emailweatherreportsendglobe() override { record("emailweatherreportsendglobe"); }
    void emailweatherreportsendcustomeach() override { record("emailweatherreportsendcustomeach"); }
    void emailweatherreportsend() override
    {
        // The flag is only set for the weekly keyword, so "doreportweek" records
        // "emailweatherreportsend sendaweekreport" and "doreport" records the bare name.
        record("emailweatherreportsend" + flagText("sendaweekreport", sendaweekreport));
    }
    void emailweatherreportsend2() override { record("emailweatherreportsend2"); }
    void emailweatherreportsendcustomeachsubject() override { record("emailweatherreportsendcustomeachsubject"); }
    void emailweatherreportsendsubjectusername() override { record("emailweatherreportsendsubjectusername"); }
    void emailweatherreportsendsubject() override { record("emailweatherreportsendsubject"); }
    void emailmetar() override { record("emailmetar"); }
    void emailsynop() override { record("emailsynop"); }
    void emailformateddatasecure() override { record("emailformateddatasecure"); }
    void emailformateddata() override { record("emailformateddata"); }
    void emailformateddata2() override { record("emailformateddata2"); }
};

class RecordingDownloads : public Recording<Downloads> {
public:
    RecordingDownloads(Run& run, CallLog& log) : Recording(run, log, "downloads") {}
    void mesodownload(int set) override
    {
        // The set number follows with no space, as in "mesodownload2". httpdownloading is cleared
        // whatever finishSuspendedJobs says, so the meso downloads never hold the agenda in these
        // fakes.
        record("mesodownload" + std::to_string(set) + flagText("mesodownloading", mesodownloading));
        run.st.httpdownloading = false;
    }
    void downloadhttpfiles() override
    {
        const RunState& st = run.st;
        record("downloadhttpfiles " + joined(st.FilesList) + " | " + joined(st.remotefileslist) +
               flagText("1", st.httpdownloading) + flagText("2", st.httpdownloading2) +
               flagText("3", st.httpdownloading3));
        // All three flags are cleared together, so it makes no difference which list started the
        // download.
        if (log.finishSuspendedJobs)
            run.st.httpdownloading = run.st.httpdownloading2 = run.st.httpdownloading3 = false;
    }
    void nextfileftpdownmetarstationftp() override { record("nextfileftpdownmetarstationftp"); }
    void nextfileftpdownmetarstation() override
    {
        record("nextfileftpdownmetarstation " + joined(run.st.remotefileslist) +
               flagText("doingmetardownload", doingmetardownload));
    }
    // Neither flag gives "ftpdown"; ftpdown2 gives "ftpdown 2" and ftpdown3 gives "ftpdown 3".
    void ftpdown() override { record(std::string("ftpdown") + (ftpdown2 ? " 2" : "") + (ftpdown3 ? " 3" : "")); }
};

class RecordingConnection : public Recording<Connection> {
public:
    RecordingConnection(Run& run, CallLog& log) : Recording(run, log, "connection") {}
    void shareftplogon(const std::string& host) override { record("shareftplogon " + host); }
};

class RecordingClockSync : public Recording<ClockSync> {
public:
    RecordingClockSync(Run& run, CallLog& log) : Recording(run, log, "clocksync") {}
    void clocksync() override
    {
        record("clocksync");
        if (log.finishSuspendedJobs) {
            // Turning the timer off and clearing httpdownloading stand for a finished sync. Left
            // as they are, they keep the agenda suspended.
            clocksynctimer.setEnabled(false);
            run.st.httpdownloading = false;
        }
    }
};

} // namespace skpush::test
