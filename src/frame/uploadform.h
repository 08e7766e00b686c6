// The main form of a run: it owns the run context and the subsystems and carries the run
// through its life: start-up from the store, the start timer, the agendas, the buttons and
// signals, the overall time-out, the handler of uncaught errors, and the end of run.
#pragma once

#include "frame/agenda.h"
#include "frame/run.h"
#include "frame/runstate.h"
#include "frame/sessionlog.h"
#include "frame/settings.h"
#include "frame/subsystem.h"
#include "frame/view.h"
#include "platform/eventloop.h"
#include "platform/host.h"
#include "platform/runlock.h"

#include <cstdint>
#include <string>

namespace skpush {

// The byte counters of the store: read at start, added to and written by the end of run.
struct ByteCounters {
    int64_t newtotalbytes = 0;
    int64_t newtotalbytesday = 0;
    // Both were read, so the end of run may add to them.
    bool counterstaken = false;
};

class Tuploadform final : public RunControl {
public:
    // location: the program folder, with a trailing separator.
    Tuploadform(EventLoop& loop, View& view, Host& host, std::string location);
    ~Tuploadform() override;
    Tuploadform(const Tuploadform&) = delete;
    Tuploadform& operator=(const Tuploadform&) = delete;

    // ---- lifecycle
    void FormCreate();
    void FormDestroy();
    // Why a run did not start: another run of its store or program folder holds the run's
    // lock, or the lock could not be taken. Such a run took nothing and wrote nothing but an
    // error record in "ftplog.txt".
    enum class NotRun { No, AnotherRun, NoLock };
    NotRun notrun() const { return notrun_; }
    // Closing the main form ends the loop, and with it the process.
    void Close() override;
    bool closed() const override { return closed_; }

    void Timer1Timer();
    void StartTimerTimer();
    void TimeroverallTimer();

    // The buttons and the tray icon; headless, signals press them.
    void Button1Click(); // Abort
    void Button2Click(); // Hide
    void Button4Click(); // Kill
    void Button5Click(); // Skip agenda
    void TrayIcon1Click();
    void TrayIcon1DblClick();
    void onSignal(int signo);

    // The handler of errors that nothing else catches.
    void MyExceptionHandler(const std::string& message);

    // ---- the hand-backs of the run context
    void whatnextmail() override { agenda_.whatnextmail(); }
    void whatnextftp() override { agenda_.whatnextftp(); }
    void deferreddownloads() override { agenda_.deferreddownloads(); }
    // The end of run: the handshake reset, the connection decision, the log files, the byte
    // counters, and the close. Every step runs even when an earlier one fails.
    void abortprogram() override;

    // ---- what the run consists of
    Run& run() { return run_; }
    SessionLog& log() { return log_; }
    RunRecord& record() { return record_; }
    Settings& settings() { return settings_; }
    Agenda& agenda() { return agenda_; }
    Subsystems& subsystems() { return subs_; }
    const ByteCounters& counters() const { return counters_; }
    bool hideinsystemtray() const { return hideinsystemtray_; }
    bool donestart() const { return donestart_; }
    bool donedisconnect() const { return donedisconnect_; }

    RunState st;

    Timer Timer1;
    Timer StartTimer;
    Timer Timeroverall;

private:
    // ---- start-up from the store, in its order
    bool takerunlock();
    void startupfromstore();
    void startupsteps();
    // Runs f; a failure of the store (another program holding its lock, say) is recorded in
    // "ftplog.txt" before it goes on to the error handler, so the user reads why the run did
    // nothing.
    void recordingstorefailure(const std::function<void()>& f);
    bool openstore();
    void readcounters();
    void readfolders();
    void snapshotandagendas();
    void readagendaoptions();
    void applystartmode();
    void readtimeouts();

    // ---- the end of run, in its order
    void decideconnection();
    // The end of run's writes into the store as one transaction: "do this upload", the
    // handshake, and (when `counters`) the byte counters. While another program holds the
    // store's lock it is tried again, for a bounded time. Returns what went wrong, or "".
    std::string writeendofrun(bool counters);
    void writelogfiles();
    void writesummary(bool counters, const std::string& storefailure);

    EventLoop& loop_;
    View& view_;
    Host& host_;
    // Held from before the store is read until the form is gone (after the store is closed).
    RunLock runlock_;
    NotRun notrun_ = NotRun::No;
    Settings settings_;
    SessionLog log_;
    RunRecord record_;
    Subsystems subs_;
    Run run_;
    Agenda agenda_;

    // The record of the run: written as running by FormCreate, and once more, at the end, by
    // FormDestroy.
    void writerecord(bool running);
    enum class RecordState { None, Running, Written } recording_ = RecordState::None;

    ByteCounters counters_;
    bool hideinsystemtray_ = false;
    bool donestart_ = false;
    bool donedisconnect_ = false;
    int16_t overallcount_ = 0;
    int16_t overallcountlimit_ = 5;
    int32_t timetakenseconds_ = 0;
    bool closed_ = false;
    bool killed_ = false;
    int interrupts_ = 0;
};

// The summary that the end of run appends to "ftplog.txt": the uploaded files, the finish
// time, the minutes taken and the kilobytes of the run; then the day and month counters.
StringList summaryLines(const StringList& files, const std::string& finishedAt, int32_t seconds, int64_t totalbytes);
StringList counterLines(int64_t day, int64_t month);

// The web-files folder from its stored value: a separator appended, then one pass that
// removes the first of two separators standing together.
std::string webFilesFolder(const std::string& stored, const std::string& location);
// The log-files folder from its stored value: a separator appended, nothing removed.
std::string logFilesFolder(const std::string& stored, const std::string& location);

} // namespace skpush
