/*
 * Collects the run's reports in memory and writes them out as a JSON document. Each report goes
 * through begin, which ties it to the innermost open item, counts failures and decides whether the
 * bounded list still has room; the totals grow either way. itemtaken and itemended keep the stack
 * of open items, and ended fixes the reason once, with a Kill also freezing everything. document
 * builds each entry as one Line object and joins the lists in a fixed member order.
 */
#include "frame/runrecord.h"

#include "platform/datetime.h"
#include "platform/httpclient.h"
#include "platform/jsontext.h"

#include <algorithm>

namespace skpush {

namespace {

const char* const kEllipsis = "...";

// A text as the record keeps it: URLs masked, the length bounded (cut between characters).
std::string kept(const std::string& text)
{
    // Masking happens before the length check, so the bound applies to the masked text.
    std::string s = maskUrlSecrets(text);
    if (s.size() <= RunRecord::kMaxText)
        return s;
    size_t cut = RunRecord::kMaxText;
    // Backs off over at most three UTF-8 continuation bytes so the cut lands on a lead byte. If
    // byte 2000 continues a character that starts at 1999, the kept part is 1999 bytes plus the
    // ellipsis, so the result may exceed kMaxText by up to three bytes.
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++back)
        --cut;
    return s.substr(0, cut) + kEllipsis;
}

const char* agendaName(RunRecord::Agenda a)
{
    switch (a) {
    case RunRecord::Agenda::Email: return "email";
    case RunRecord::Agenda::Ftp: return "ftp";
    case RunRecord::Agenda::Deferred: return "deferred";
    }
    // A value outside the enumerators gives an empty name rather than falling out of the function.
    return "";
}

const char* endingName(RunRecord::Ending e)
{
    switch (e) {
    case RunRecord::Ending::Done: return "done";
    case RunRecord::Ending::TimeOut: return "timeout";
    case RunRecord::Ending::Abort: return "abort";
    case RunRecord::Ending::Kill: return "kill";
    case RunRecord::Ending::Error: return "error";
    }
    return "";
}

// One JSON object on one line, its members in the order they are added.
class Line {
public:
    Line& text(const char* name, const std::string& value) { return raw(name, jsonString(value)); }
    Line& number(const char* name, int64_t value) { return raw(name, std::to_string(value)); }
    Line& flag(const char* name, bool value) { return raw(name, value ? "true" : "false"); }
    Line& item(const std::optional<size_t>& item)
    {
        // An entry reported with no item open prints "item": null.
        return raw("item", item ? std::to_string(*item) : std::string("null"));
    }
    Line& texts(const char* name, const std::vector<std::string>& values)
    {
        std::string list = "[";
        for (const auto& v : values)
            list += (list.size() > 1 ? ", " : "") + jsonString(v);
        return raw(name, list + "]");
    }
    Line& raw(const char* name, const std::string& json)
    {
        // Names pass through jsonString like text values; raw values go in unquoted, which number,
        // flag and item rely on.
        body_ += (body_.empty() ? "" : ", ") + jsonString(name) + ": " + json;
        return *this;
    }
    std::string str() const { return "{" + body_ + "}"; }

private:
    std::string body_;
};

// "name": [ one entry a line ]
std::string list(const char* name, const std::vector<std::string>& lines, bool last = false)
{
    std::string out = "  " + jsonString(name) + ": [";
    for (size_t i = 0; i < lines.size(); ++i)
        out += (i ? ",\n    " : "\n    ") + lines[i];
    // An empty list closes on the same line as its opening bracket.
    out += lines.empty() ? "]" : "\n  ]";
    // Every call in document leaves last false, since totals always follows the lists.
    return out + (last ? "\n" : ",\n");
}

} // namespace

RunRecord::RunRecord(Clock& clock) : clock_(clock) {}

std::string RunRecord::now() const { return isoTimeText(clock_.wallNow()); }

void RunRecord::started()
{
    // The tick count taken here is what document subtracts for "seconds".
    started_ = now();
    startTicks_ = clock_.ticks();
}

bool RunRecord::begin(Entry& e, size_t listSize, const std::string& error)
{
    e.item = open_.empty() ? std::nullopt : std::optional<size_t>(open_.back());
    // A failure is counted, and marks its item, even when the entry itself is dropped for lack of
    // room, so the totals and outcomes stay complete.
    if (!error.empty()) {
        ++totals_.failures;
        if (e.item)
            items_[*e.item].failures = true;
    }
    // A list at 10000 entries keeps no more; the caller still updates its totals, and time and
    // error stay unset in e.
    if (listSize >= kMaxEntries) {
        ++totals_.leftOut;
        return false;
    }
    e.time = now();
    e.error = kept(error);
    return true;
}

void RunRecord::transfer(Direction direction, const std::string& server, const std::string& remote,
                         const std::string& local, int64_t bytes, const std::string& error)
{
    if (frozen_)
        return;
    TransferEntry e{};
    const bool keep = begin(e, transfers_.size(), error);
    // Only successful transfers add files and bytes; a failed one is counted as a failure in
    // begin.
    if (error.empty()) {
        (direction == Sent ? totals_.filesSent : totals_.filesFetched) += 1;
        (direction == Sent ? totals_.bytesSent : totals_.bytesFetched) += bytes;
    }
    if (!keep)
        return;
    e.direction = direction;
    e.server = kept(server);
    e.remote = kept(remote);
    e.local = kept(local);
    e.bytes = bytes;
    transfers_.push_back(std::move(e));
}

void RunRecord::skipped(const std::string& server, const std::string& remote, const std::string& local)
{
    if (frozen_)
        return;
    TransferEntry e{};
    // Counted before begin, so a skip past the bound still shows in files_skipped.
    ++totals_.filesSkipped;
    if (!begin(e, transfers_.size(), {}))
        return;
    e.direction = Sent;
    e.server = kept(server);
    e.remote = kept(remote);
    e.local = kept(local);
    e.bytes = 0;
    e.skipped = true;
    transfers_.push_back(std::move(e));
}

void RunRecord::request(const std::string& kind, const std::string& target, const std::string& error)
{
    if (frozen_)
        return;
    RequestEntry e{};
    const bool keep = begin(e, requests_.size(), error);
    if (error.empty())
        ++totals_.requests;
    if (!keep)
        return;
    e.kind = kept(kind);
    e.target = kept(target);
    requests_.push_back(std::move(e));
}

void RunRecord::mail(const std::string& server, const std::string& subject, const std::vector<std::string>& to,
                     const std::string& error)
{
    if (frozen_)
        return;
    MailEntry e{};
    const bool keep = begin(e, mails_.size(), error);
    if (error.empty())
        ++totals_.mails;
    if (!keep)
        return;
    e.server = kept(server);
    e.subject = kept(subject);
    for (size_t i = 0; i < to.size() && i < kMaxRecipients; ++i)
        e.to.push_back(kept(to[i]));
    mails_.push_back(std::move(e));
}

void RunRecord::error(const std::string& message)
{
    if (frozen_)
        return;
    Entry e{};
    ++totals_.errors;
    // An error is no failure of a transfer, request or e-mail, but it fails its item.
    const bool keep = begin(e, errors_.size(), {});
    if (e.item)
        items_[*e.item].failures = true;
    if (!keep)
        return;
    e.error = kept(message);
    errors_.push_back(std::move(e));
}

void RunRecord::uncaughterror(const std::string& message)
{
    if (frozen_)
        return;
    // error checks frozen_ again. The innermost item is then popped as abandoned, so a later
    // itemended for it finds nothing and returns.
    error(message);
    if (open_.empty())
        return;
    items_[open_.back()].abandoned = true;
    open_.pop_back();
}

size_t RunRecord::itemtaken(Agenda agenda, const std::string& keyword)
{
    // When the list is full or frozen, the returned SIZE_MAX is a number itemended never finds in
    // open_, so the caller can pass it back unchanged. A frozen record does not count it as left
    // out.
    if (frozen_ || items_.size() >= kMaxEntries) {
        if (!frozen_)
            ++totals_.leftOut;
        return SIZE_MAX;
    }
    items_.push_back({agenda, kept(keyword), now(), std::nullopt});
    open_.push_back(items_.size() - 1);
    return items_.size() - 1;
}

void RunRecord::itemended(size_t item, Outcome outcome)
{
    if (frozen_)
        return;
    // The item is searched for anywhere in the stack, not only at the top, so items may end out of
    // order.
    const auto at = std::find(open_.begin(), open_.end(), item);
    if (at == open_.end())
        return; // an error ended it already
    open_.erase(at);
    items_[item].told = outcome;
}

void RunRecord::ended(Ending why)
{
    if (frozen_)
        return;
    // Kill replaces any earlier reason; any other reason is kept only if none came before, so
    // Abort followed by TimeOut leaves abort.
    if (why == Ending::Kill) {
        ending_ = why;
        frozen_ = true;
    } else if (!ending_) {
        ending_ = why;
    }
}

std::string RunRecord::document(const Context& c) const
{
    // A run that closed without saying why (it cannot in the program) did not end well.
    const std::string ending = c.running ? "running" : endingName(ending_.value_or(Ending::Error));
    // ok needs a finished run that ended Done with no failure and no error: one failed transfer
    // makes it false.
    const bool ok = !c.running && ending_ == Ending::Done && totals_.failures == 0 && totals_.errors == 0;

    std::vector<std::string> items;
    for (const ItemEntry& i : items_) {
        const char* outcome = "unfinished";
        // abandoned outranks what the step told. Deferred and Skipped ignore failures, and only a
        // Done item turns "failed" when something under it failed.
        if (i.abandoned)
            outcome = "error";
        else if (i.told == Outcome::Deferred)
            outcome = "deferred";
        else if (i.told == Outcome::Skipped)
            outcome = "skipped";
        else if (i.told)
            outcome = i.failures ? "failed" : "done";
        else if (c.running)
            outcome = "running";
        items.push_back(
            Line().text("agenda", agendaName(i.agenda)).text("keyword", i.keyword).text("outcome", outcome).text("time", i.time).str());
    }
    // The agendas left are the host's lists: as bounded as the rest.
    std::vector<std::string> left;
    // The cap is on both lists together: email keywords fill first, so a full email list leaves no
    // room for ftp.
    for (const auto& [agenda, keywords] : {std::pair{"email", &c.leftEmail}, std::pair{"ftp", &c.leftFtp}})
        for (size_t i = 0; i < keywords->size() && left.size() < kMaxEntries; ++i)
            left.push_back(Line().text("agenda", agenda).text("keyword", kept((*keywords)[i])).str());
    // Successful entries print their own success word (ok, skipped or sent) and no error member.
    const auto result = [](Line& l, const Entry& e, const char* success) {
        l.text("result", e.error.empty() ? success : "failed");
        if (!e.error.empty())
            l.text("error", e.error);
        return l.str();
    };
    std::vector<std::string> transfers;
    for (const TransferEntry& t : transfers_) {
        Line l;
        l.item(t.item).text("time", t.time).text("direction", t.direction == Sent ? "sent" : "fetched");
        l.text("server", t.server).text("remote", t.remote).text("local", t.local).number("bytes", t.bytes);
        transfers.push_back(result(l, t, t.skipped ? "skipped" : "ok"));
    }
    std::vector<std::string> requests;
    for (const RequestEntry& r : requests_) {
        Line l;
        l.item(r.item).text("time", r.time).text("kind", r.kind).text("target", r.target);
        requests.push_back(result(l, r, "ok"));
    }
    std::vector<std::string> mails;
    for (const MailEntry& m : mails_) {
        Line l;
        l.item(m.item).text("time", m.time).text("server", m.server).text("subject", m.subject).texts("to", m.to);
        mails.push_back(result(l, m, "sent"));
    }
    std::vector<std::string> errors;
    for (const Entry& e : errors_)
        errors.push_back(Line().item(e.item).text("time", e.time).text("message", e.error).str());

    const Totals& t = totals_;
    const std::string totals = Line()
                                   .number("items", static_cast<int64_t>(items_.size()))
                                   .number("files_sent", t.filesSent)
                                   .number("bytes_sent", t.bytesSent)
                                   .number("files_skipped", t.filesSkipped)
                                   .number("files_fetched", t.filesFetched)
                                   .number("bytes_fetched", t.bytesFetched)
                                   .number("requests", t.requests)
                                   .number("mails_sent", t.mails)
                                   .number("failures", t.failures)
                                   .number("errors", t.errors)
                                   .number("left_out", t.leftOut)
                                   .str();

    std::string out = "{\n";
    const auto member = [&out](const char* name, const std::string& json) {
        out += "  " + jsonString(name) + ": " + json + ",\n";
    };
    member("format", "1");
    member("program", jsonString(c.program));
    member("version", jsonString(c.version));
    member("pid", std::to_string(c.pid));
    member("store", jsonString(c.store));
    member("started", jsonString(started_));
    // ended is the time the document is built, not the time ended() was called.
    member("ended", c.running ? "null" : jsonString(now()));
    // Integer division: a difference of 2999 ticks gives 2.
    member("seconds", std::to_string((clock_.ticks() - startTicks_) / 1000));
    member("ending", jsonString(ending));
    member("ok", ok ? "true" : "false");
    out += list("items", items);
    out += list("left", left);
    out += list("transfers", transfers);
    out += list("requests", requests);
    out += list("mails", mails);
    out += list("errors", errors);
    // totals comes last, without a trailing comma, and closes the object.
    out += "  \"totals\": " + totals + "\n}\n";
    return out;
}

} // namespace skpush
