// The record of a run for machines: each agenda item taken and how it went, every file sent
// or fetched, every request that is not a file (a post to a weather network, an APRS send, a
// log-on, ...), every e-mail, the errors, how the run ended, and the totals. The main form
// writes it as "skpush-run.json" into the program folder when the run starts (as running) and
// when it has ended, each time replacing the file at once; the README describes the format.
//
// The subsystems report through the run context, where they log an outcome. An empty error
// means success; a failure passes the message it logged:
//
//   run.record.transfer(RunRecord::Sent, client.serverAddress(), "index.htm", localPath, bytes, error);
//   run.record.request("post", url, error);
//   run.record.mail(mailer.serverAddress(), subject, recipients, error);
//   run.record.error("Cannot replace ...: ...");
//
// What is reported belongs to the agenda item under way (the innermost one the agenda steps
// have taken and not yet ended), else to none. Callers pass no password or pass phrase; URLs
// in targets and errors are masked here as in the session log. Each text is kept to a bounded
// length and each list to a bounded number of entries (the totals still count everything).
#pragma once

#include "platform/clock.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace skpush {

class RunRecord {
public:
    enum Direction { Sent, Fetched };
    enum class Agenda { Email, Ftp, Deferred };
    // How an item ended, as the agenda step tells it: its operation returned (the record then
    // says "done", or "failed" when something it did failed), it only marked a download for
    // the end of the agenda, or its keyword is unknown.
    enum class Outcome { Done, Deferred, Skipped };
    enum class Ending { Done, TimeOut, Abort, Kill, Error };

    explicit RunRecord(Clock& clock);

    // ---- what the subsystems report
    // A file sent to a server or fetched from one: the server ("ftp://host:port"), the remote
    // name (or URL), the local file, the bytes that went.
    void transfer(Direction direction, const std::string& server, const std::string& remote,
                  const std::string& local, int64_t bytes, const std::string& error = {});
    // A file an upload loop left out, as the server has its content under that name already
    // ("skip unchanged"): listed as skipped, not counted as sent.
    void skipped(const std::string& server, const std::string& remote, const std::string& local);
    // A request that moves no file: kind "post" (a weather network), "aprs", "logon",
    // "clock sync", "timedreport"; the target is a URL or a server.
    void request(const std::string& kind, const std::string& target, const std::string& error = {});
    void mail(const std::string& server, const std::string& subject, const std::vector<std::string>& to,
              const std::string& error = {});
    // An error that is not the failure of one of the above.
    void error(const std::string& message);

    // ---- the agenda steps
    // An item taken from an agenda; returns its number for itemended.
    size_t itemtaken(Agenda agenda, const std::string& keyword);
    void itemended(size_t item, Outcome outcome = Outcome::Done);

    // ---- the main form
    // An error that nothing caught: recorded, and the item under way ends with "error" (its
    // operation was abandoned).
    void uncaughterror(const std::string& message);
    // Why the run ends. The first reason told stands (an Abort that leads to the time-out is
    // an Abort), except Kill, which also freezes the record: nothing reported afterwards goes
    // in, so the record shows the run as it stood when it was killed.
    void ended(Ending why);
    std::optional<Ending> ending() const { return ending_; }

    // What the document says beyond the reports.
    struct Context {
        std::string program;
        std::string version;
        std::string store;
        long pid = 0;
        // The items still in the agendas.
        std::vector<std::string> leftEmail, leftFtp;
        // The run is still going: no end yet.
        bool running = false;
    };
    // The record as a JSON document: UTF-8, one entry a line, LF line ends.
    std::string document(const Context& context) const;
    // The start of the run: its time, for the document.
    void started();

    // Bounds of what is kept.
    static constexpr size_t kMaxText = 2000;
    static constexpr size_t kMaxEntries = 10000;
    static constexpr size_t kMaxRecipients = 100;

private:
    struct Entry {
        std::optional<size_t> item;
        std::string time;
        std::string error; // empty: success
    };
    struct TransferEntry : Entry {
        Direction direction;
        std::string server, remote, local;
        int64_t bytes;
        bool skipped = false;
    };
    struct RequestEntry : Entry {
        std::string kind, target;
    };
    struct MailEntry : Entry {
        std::string server, subject;
        std::vector<std::string> to;
    };
    struct ItemEntry {
        Agenda agenda;
        std::string keyword;
        std::string time;
        std::optional<Outcome> told; // set when the step ended it
        bool abandoned = false;      // an error nothing caught ended it
        bool failures = false;       // something it did failed
    };

    // Fills the common part of an entry and counts a failure against its item; false when
    // the entry is not to be kept (frozen, or its list is full).
    bool begin(Entry& e, size_t listSize, const std::string& error);
    std::string now() const;

    Clock& clock_;
    std::string started_;
    int64_t startTicks_ = 0;
    std::vector<ItemEntry> items_;
    std::vector<size_t> open_; // items taken and not yet ended, innermost last
    std::vector<TransferEntry> transfers_;
    std::vector<RequestEntry> requests_;
    std::vector<MailEntry> mails_;
    std::vector<Entry> errors_;
    std::optional<Ending> ending_;
    bool frozen_ = false;

    // Totals, also of entries past the bounds.
    struct Totals {
        int64_t filesSent = 0, bytesSent = 0, filesSkipped = 0, filesFetched = 0, bytesFetched = 0;
        int64_t requests = 0, mails = 0, failures = 0, errors = 0, leftOut = 0;
    } totals_;
};

const char* const kRunRecordFile = "skpush-run.json";

} // namespace skpush
