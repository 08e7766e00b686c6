// The mail subsystem: the settings taken at start, the agenda items, the steps every e-mail
// shares, the mailers' events and the start of timedreport.
#include "mail/mail.h"
#include "mail/mailkeys.h"

#include "frame/view.h"
#include "platform/convert.h"
#include "platform/datetime.h"
#include "platform/files.h"

#include <climits>
#include <unistd.h>

namespace skpush {

namespace {

using mailkeys::kReportSend;
using mailkeys::kUseSsl;

// A message file larger than this is no e-mail: reading it is an error.
const int64_t kMaxMessageFile = 8 * 1024 * 1024;
// The show mode of a program started minimized.
const int kShowMinimized = 7;
// Reports of their own for each report time.
bool customEach(Run& run) { return run.flag(kReportSend, "custom option") && run.flag(kReportSend, "custom option each"); }

// Names codes 2, 3 and 5; any other code is shown as its number, so 31 gives "error 31".
std::string startFailure(int code)
{
    switch (code) {
    case 2:
        return "file not found";
    case 3:
        return "path not found";
    case 5:
        return "access denied";
    default:
        return "error " + std::to_string(code);
    }
}

} // namespace

Mail::Mail(Run& r) : Subsystem(r)
{
    // Both mailers share one pump that hands control to the run's event loop while they wait.
    auto pump = [this] { return run.loop.pump(); };
    auto log = [this](const std::string& m) { run.Log(m); };
    sendmail.events.pump = pump;
    // The plain mailer's trail goes to the log and to the file list; the authenticated mailer's
    // trail goes only to the log.
    sendmail.events.onPITrail = [this](bool, const std::string& line) { sendmailPITrail(line); };
    // Every certificate is accepted; the plain mailer shows nothing of it.
    newsendemail.events.pump = pump;
    newsendemail.events.onPITrail = [log](bool, const std::string& line) { log(line); };
    newsendemail.events.onConnectionStatus = log;
    newsendemail.events.onSSLStatus = log;
    // Only the status text is kept; it goes to the file list.
    newsendemail.events.onSSLServerAuthentication = [this](const std::string&, const std::string&,
                                                           const std::string& status) {
        newsendemailSSLServerAuthentication(status);
    };
}

void Mail::startup()
{
    // The pins of certificates that do not verify live in the program folder.
    sendmail.trust = newsendemail.trust = Trust(run.st.location);
    changedegree = run.flag("Email week summary", "degree symbol");
    const std::string bcc = run.setting("Email BCC", "use");
    // A missing value counts as "yes", so BCC is off only when the value is some other text, such
    // as "no".
    usebcc = bcc == "yes" || bcc.empty();
    // authserver reads this flag again when it picks the TLS mode for each authenticated send.
    newsendemailStartTLS = run.flag(kReportSend, kUseSsl);
    newsendemail.SSLStartMode = newsendemailStartTLS ? MailTls::Explicit : MailTls::Default;
}

void Mail::readtimeout()
{
    // The stored period is multiplied by ten in 64 bits, so "30" gives 300 and a large value
    // cannot overflow. An empty value keeps the earlier timeout.
    if (const std::string mail = run.setting("Mail timeout", "period"); !mail.empty())
        sendmailTimeout = int64_t{StrToInt(mail)} * 10;
    // A timeout of zero or less leaves the mailer's own timeout in place.
    if (sendmailTimeout > 0)
        sendmail.Timeout = sendmailTimeout;
}

void Mail::stop()
{
    // Both mailers are interrupted, whichever one is busy.
    sendmail.Interrupt();
    newsendemail.Interrupt();
}

// ---- the agenda items

void Mail::dowarning()
{
    // The extra subject item is queued before the warning is sent, so it follows on the e-mail
    // agenda.
    if (run.flag("Send Email", "New subject name yes?"))
        run.st.ListBoxemailtodo.push_back("email warning subject as well");
    run.Log2("weather warning email");
    emailweatherwarningsend();
}

void Mail::doreport()
{
    // Custom reports for each time are skipped while a NOAA month report is under way.
    if (customEach(run) && run.setting("Noaa email report", "doing noaa month report").empty())
        emailweatherreportsendcustomeach();
    else
        emailweatherreportsend();
}

void Mail::doreportweek()
{
    // The weekly flag is set only for the length of this send, so later reports are not weekly.
    sendaweekreport = true;
    emailweatherreportsend();
    sendaweekreport = false;
}

void Mail::doreportsubject()
{
    // Custom reports come first; otherwise the authenticated sender is used when the report logs
    // in.
    if (customEach(run))
        emailweatherreportsendcustomeachsubject();
    else if (reportauthenticated())
        emailweatherreportsendsubjectusername();
    else
        emailweatherreportsendsubject();
}

void Mail::doformatedemailsend()
{
    if (run.flag("Formated upload", "do email secure"))
        emailformateddatasecure();
    else
        emailformateddata();
}

// ---- the shared steps

void Mail::getthedate() { tempstrdate = messageDateText(run.now()); }

void Mail::maildate(Mailer& m)
{
    // Sets the message date and checkyear, checkmonth and checkday, which extraheaders reads, so
    // maildate has to run first for the Message-ID to carry this mail's UTC date.
    getthedate();
    m.MessageDate = tempstrdate;
    const WallTime now = run.now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&t, &utc);
    checkyear = utc.tm_year + 1900;
    checkmonth = utc.tm_mon + 1;
    checkday = utc.tm_mday;
    // The random source is reseeded from the clock each time, so the number drawn in extraheaders
    // depends on the time of this call.
    random_.seed(static_cast<std::mt19937::result_type>(now.time_since_epoch().count()));
}

void Mail::extraheaders(Mailer& m, const std::string& host, bool html)
{
    // Both bounds are included, so the number runs from 0 to 9998.
    std::uniform_int_distribution<int> r(0, 9998);
    // A host name from the store never adds a header line of its own.
    m.OtherHeaders = extraHeaderBlock(checkyear, checkmonth, checkday, r(random_), oneLine(host), html);
}

StringList Mail::messagelines(const std::string& path)
{
    // The size is checked before the file is read; at 8 MiB (8388608 bytes), a file one byte
    // larger throws.
    if (const int64_t size = GetFileSize(path); size > kMaxMessageFile)
        throw FileError("The message file " + path + " is too large for an e-mail (" + std::to_string(size) +
                        " bytes; at most " + std::to_string(kMaxMessageFile) + ")");
    StringList lines = readTextLines(path);
    // An empty file still gives one empty line, so the body never has zero lines.
    if (lines.empty())
        lines.emplace_back();
    return lines;
}

void Mail::readmessagefile(const std::string& path, bool cleaning)
{
    // Lines are appended to mailmemo without clearing it, so several files can make up one body.
    for (const std::string& line : messagelines(path))
        mailmemo.push_back(cleaning ? cleanText(line, changedegree) : line);
}

void Mail::attachmentbody(const StringList& files)
{
    // The memo is joined with CR LF, then cleaned, then transliterated, and becomes part 0.
    const std::string text = transliterate(cleanText(bodyText(mailmemo), changedegree));
    mime.ResetData();
    mime.setPartCount(files.size() + 1);
    mime.PartDecodedString(0, text);
    // A missing file is skipped, but its index still counts, so part i+1 always belongs to
    // files[i].
    for (size_t i = 0; i < files.size(); ++i)
        if (fileExists(files[i])) {
            run.Log("File to attach is: " + files[i]);
            mime.PartDecodedFile(i + 1, files[i]);
        }
    // An encoding failure is only logged directly, and whatever the MIME object holds is still
    // handed to the mailer.
    try {
        mime.EncodeToString();
    } catch (const MimeError& e) {
        run.log.LogDirect(e.what());
    }
    sendmail.MessageParts = mime.Message();
}

void Mail::mailerattachments(const StringList& files)
{
    // Cleared first, so attachments from the previous e-mail are not sent again.
    newsendemail.Attachments.clear();
    for (const std::string& f : files)
        if (fileExists(f)) {
            run.Log("File to attach is: " + f);
            newsendemail.AddAttachment(f);
        }
}

// Only a ClientError becomes false; any other exception goes on to the caller.
bool Mail::plainsend()
{
    run.Log("Sending email via server " + sendmail.MailServer);
    try {
        sendmail.Send();
        recordmail(sendmail);
        return true;
    } catch (const ClientError& e) {
        senderror(sendmail, e);
        return false;
    }
}

bool Mail::authenticatedsend()
{
    run.Log("Sending email to server " + newsendemail.MailServer);
    try {
        newsendemail.Connect();
        newsendemail.Send();
        newsendemail.Disconnect();
        recordmail(newsendemail);
        return true;
    } catch (const ClientError& e) {
        senderror(newsendemail, e);
        // Disconnect also runs after a failed connect or send, so the next e-mail starts
        // unconnected.
        newsendemail.Disconnect();
        return false;
    }
}

void Mail::senderror(const Mailer& m, const ClientError& e)
{
    run.Log(e.what());
    if (!e.advice.empty())
        run.Log(e.advice);
    // The error goes to the log, to "ftplog.txt" (when it exists) and to the run record.
    sendmailError(e.what(), e.advice);
    recordmail(m, e.what());
}

void Mail::recordmail(const Mailer& m, const std::string& error)
{
    run.record.mail(m.serverAddress(), m.Subject, envelopeRecipients(m), error);
}

std::string Mail::stationtext(const std::string& name)
{
    const WallTime now = run.now();
    return name + " " + longTimeText(now) + " " + shortDateText(now);
}

void Mail::plainserver(const std::string& server, const std::string& port)
{
    sendmail.MailServer = server;
    // With login false, TLS is Implicit only on port 465, and Default otherwise; an empty port
    // gives 25.
    sendmail.MailPort = mailport(port);
    sendmail.SSLStartMode = smtptls(sendmail.MailPort, false, false, false);
}

void Mail::authserver(const std::string& server, const std::string& port, const std::string& user,
                      const std::string& password, bool explicitTls)
{
    newsendemail.MailServer = server;
    newsendemail.MailPort = mailport(port);
    newsendemail.User = user;
    newsendemail.Password = password;
    // Login is true here, so Explicit is chosen when explicitTls or the stored STARTTLS flag is
    // set, except on port 465, which stays Implicit.
    newsendemail.SSLStartMode = smtptls(newsendemail.MailPort, true, explicitTls, newsendemailStartTLS);
}

void Mail::serverandsender(Mailer& m, const Sender& s)
{
    // The mailer is told apart by its address: the authenticated one gets the bare address as
    // From, and the plain one gets the display name.
    if (&m == &newsendemail) {
        authserver(s.server, s.port, s.user, s.password, true);
        m.From = m.ReplyTo = s.address;
    } else {
        plainserver(s.server, s.port);
        m.From = senderField(s.name, s.address);
        m.ReplyTo = s.address;
    }
}

// timedreport lives in the program folder, or beside skpush itself. It is not waited for.
void Mail::starttimedreport()
{
    std::string exe = run.st.location + "timedreport";
    // The program folder is tried first; the executable's folder is used only when the file exists
    // there, and otherwise the first path is tried anyway.
    if (!fileExists(exe)) {
        const std::string beside = executableFolder() + "timedreport";
        if (fileExists(beside))
            exe = beside;
    }
    const int rc = run.ExecuteFile(exe, "", run.st.location, kShowMinimized);
    // A return of 32 or below is taken as a failure to start.
    if (rc <= 32) {
        const std::string message = "Cannot start timedreport (" + exe + "): " + startFailure(rc);
        run.Log(message);
        sendmailError(message);
        run.record.request("timedreport", exe, message);
    } else {
        // The e-mail itself is timedreport's: its result is in "ftplog.txt".
        run.record.request("timedreport", exe);
    }
}

// ---- the mailers' events

void Mail::sendmailPITrail(const std::string& line)
{
    run.Log(line);
    run.log.addfile(line);
}

void Mail::sendmailError(const std::string& description, const std::string& advice)
{
    // With no "ftplog.txt", nothing is written; the caller has already logged the error.
    if (!run.log.ftplogexists())
        return;
    run.log.appendftplog({"Email send error :" + description, "Error occured at:" + run.timedate()});
    if (!advice.empty())
        run.log.appendftplog({advice});
}

void Mail::newsendemailSSLServerAuthentication(const std::string& status) { run.log.addfile(status); }

} // namespace skpush
