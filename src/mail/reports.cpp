// The weather report e-mails: the standard and weekly report (authenticated through
// timedreport), report #2, the reports in the subject line, and the reports of the fixed
// report times.
#include "frame/view.h"
#include "mail/mail.h"
#include "mail/mailkeys.h"
#include "platform/convert.h"
#include "platform/datetime.h"
#include "platform/files.h"

#include <algorithm>

namespace skpush {

namespace {

using mailkeys::kReportEmail;
using mailkeys::kReportSend;

const char* const kReport = "Weather report";
const char* const kNoaa = "Noaa email report";
// In the NOAA section, the value "now" marks the month report as due. composereport clears it as
// soon as it is used, so the month list goes out once.
const char* const kNoaaDoing = "doing noaa month report";
// The list section holding the month report's recipients.
const char* const kNoaaList = "Noaa email report new";
const char* const kSending = "Sending Weather Report Email";
// The value "yes" in the report section carries the weekly request from the plain agenda to
// timedreport. timedreportsend reads it and writes "no" back.
const char* const kWeekFlag = "send week report timedemail";

} // namespace

// The keys of report 1 and report #2.
struct ReportKeys {
    // The key in the report section for the station name, which goes into the standard subject.
    const char* station;
    const char* youremail;
    // The no-self, list, each-time and due-time keys that reportrecipients reads.
    RecipientKeys to;
    const char* usecustomsubject;
    // The custom-subject file in the web folder. A weekly report uses reportsubjectweek.txt
    // instead.
    const char* customsubjectfile;
    // The key in the send section whose value, when empty or "no", appends the time line to the
    // body.
    const char* customoption;
    // The flag in the send section that adds the HTML extra header block.
    const char* html;
    // The list section of the files to attach.
    const char* attach;
};

namespace {

// The per-time reports also read this record's list and due-time keys.
const ReportKeys kReport1{"Station name",
                          "Your email",
                          {"no email to your email", "Weather report email list", "Send report each time",
                           "Weather report times each actual"},
                          "use custom subject",
                          "reportsubject.txt",
                          "custom option",
                          "email html option",
                          "Report attach"};
const ReportKeys kReport2{"Station name2",
                          "Your email2",
                          {"no email to your email2", "Weather report email list 2", "Send report each time2",
                           "Weather report times each actual2"},
                          "use custom subject2",
                          "2reportsubject.txt",
                          "custom option2",
                          "email html option2",
                          "Report attach2"};
// The subject-line report's recipients.
const RecipientKeys kSubjectTo{"no email to your email", "Weather report email list subject", "Send report each time",
                               "Weather report times each actual"};

} // namespace

// How one report differs from the others.
struct ReportForm {
    const char* firstLog;
    // This flag selects reportweek.txt, reportsubjectweek.txt and the weekly standard subject.
    bool weekly;
    bool logMissingBody;   // "File not found ..." when the body file is missing
    bool italianTimeLine;  // the time line has an Italian wording (else English for Italian)
    bool authenticated;    // mailer attachments instead of an attachment body
    // NoNoaa ignores the month report. NoaaCopies sends the usual recipients and then replaces the
    // copies with the month list. NoaaCommaList uses the month list alone, with a comma after each
    // entry.
    enum Noaa { NoNoaa, NoaaCopies, NoaaCommaList } noaa;
};

// What the standard, weekly and #2 reports share, from the first log line to the extra header
// block; the caller has set the server and the sender.
void Mail::composereport(Mailer& m, const ReportKeys& k, const ReportForm& f, const std::string& own,
                         const std::string& idHost)
{
    run.FTPIni().WriteString(kReportSend, "option", "no");
    run.Log(f.firstLog);
    run.Log(kCaption);
    mailmemo.clear();
    const std::string body = web(f.weekly ? "reportweek.txt" : "report.txt");
    // A missing body is logged only in forms with logMissingBody set. The e-mail is still
    // composed, with the time line as its only possible content.
    const bool haveBody = fileExists(body);
    bool nospecial = false;
    if (haveBody) {
        nospecial = run.flag(kReport, "No special characters");
        readmessagefile(body, nospecial);
    } else if (f.logMissingBody) {
        run.Log("File not found " + body);
    }

    const Language lang = language();
    // When a body was read with "No special characters" set, the subject starts empty. Otherwise
    // it is the standard subject, built from the station name, the local time and the date.
    m.Subject = haveBody && nospecial ? "" : standardSubject(lang, stationtext(run.setting(kReportEmail, k.station)), f.weekly);
    const std::string custom = web(f.weekly ? "reportsubjectweek.txt" : k.customsubjectfile);
    // The custom subject replaces the subject only when the flag is set and the file exists, and
    // then only with the file's first line.
    if (run.flag(kReport, k.usecustomsubject) && fileExists(custom))
        m.Subject = firstline(custom);

    // The key read here is custom option or custom option2, not the "option" key written above.
    if (const std::string option = run.setting(kReportSend, k.customoption); option.empty() || option == "no") {
        const WallTime now = run.now();
        // Example: the standard report passes italianTimeLine as true and keeps the Italian
        // wording. The plain report #2 passes false, so an Italian setting gets the English time
        // line.
        const Language timeLang = lang == Language::Italian && !f.italianTimeLine ? Language::English : lang;
        mailmemo.push_back(timeLine(timeLang, longTimeText(now), shortDateText(now)));
    }
    m.MessageText = bodyText(mailmemo);

    // The month report applies only when the form allows it and the NOAA value is "now". Both
    // branches below clear that value.
    const bool noaa = f.noaa != ReportForm::NoNoaa && run.setting(kNoaa, kNoaaDoing) == "now";
    // Example: a month list of a@x and b@y makes the copy field "a@x,b@y,". The report's own list
    // is not read in this branch.
    if (noaa && f.noaa == ReportForm::NoaaCommaList) {
        // The month report replaces the report's own recipients; each entry is followed by
        // its comma.
        if (!noSelf(run.setting(kReport, k.to.noself)))
            m.SendTo = own;
        run.FTPIni().WriteString(kNoaa, kNoaaDoing, "");
        std::string& field = copyfield(m);
        field.clear();
        StringList list;
        run.loadList(list, kNoaaList);
        for (const std::string& e : list)
            field += e + ",";
    } else {
        reportrecipients(m, k.to, own);
        if (noaa) {
            run.FTPIni().WriteString(kNoaa, kNoaaDoing, "");
            copyfield(m).clear();
            StringList list;
            run.loadList(list, kNoaaList);
            copyrecipients(m, list);
        }
    }

    StringList attach;
    run.loadList(attach, k.attach);
    // With attachments, neither form adds the plain extra header block; the HTML block below still
    // follows when its flag is set.
    if (!attach.empty()) {
        if (f.authenticated)
            mailerattachments(attach);
        else
            attachmentbody(attach);
    } else {
        extraheaders(m, idHost, false);
    }
    // The HTML block is added after any plain one.
    if (run.flag(kReportSend, k.html))
        extraheaders(m, idHost, true);
}

// The To address and the copies of a report: the whole list, or with "Send report each time"
// the list's entry of the due report time alone.
void Mail::reportrecipients(Mailer& m, const RecipientKeys& k, const std::string& own)
{
    const bool notself = noSelf(run.setting(kReport, k.noself));
    if (!notself)
        m.SendTo = own;
    StringList list;
    run.loadList(list, k.list);
    // Without each-time sending, the whole list becomes the copies. When the no-self rule applies,
    // the To becomes the last non-empty entry.
    if (!run.flag(kReportEmail, k.eachtime)) {
        m.BCc.clear();
        m.Cc.clear();
        copyrecipients(m, list);
        if (notself)
            for (const std::string& e : list)
                if (!e.empty())
                    m.SendTo = e;
        return;
    }
    // An empty due time, or an index outside the list, returns with the copy fields unchanged.
    // Example: a number of 2 with four entries makes list[2] the only copy, and also the To when
    // the no-self rule applies.
    const std::string n = run.setting(k.actual, "number");
    if (n.empty())
        return;
    const int32_t i = StrToInt(n);
    if (i < 0 || static_cast<size_t>(i) >= list.size())
        return;
    m.BCc.clear();
    m.Cc.clear();
    copyrecipients(m, {list[static_cast<size_t>(i)]});
    if (notself)
        m.SendTo = list[static_cast<size_t>(i)];
}

void Mail::emailweatherreportsend()
{
    sendmail.ResetMessage();
    maildate(sendmail);
    // maildate has already run on the plain mailer even in this branch. The weekly request is
    // stored for timedreport, and the flag is reset whether or not the report was weekly.
    if (reportauthenticated()) {
        // The authenticated report leaves through timedreport; nothing goes from here.
        if (sendaweekreport)
            run.FTPIni().WriteString(kReportEmail, kWeekFlag, "yes");
        starttimedreport();
        sendaweekreport = false;
        return;
    }
    const std::string server = run.setting(kReportEmail, "SMTP server");
    const std::string own = run.setting(kReportEmail, "Your email");
    plainserver(server, run.setting(kReportEmail, "SMTP Port"));
    // The plain report sends from the station name and the address together; replies go to the
    // address alone.
    sendmail.From = senderField(run.setting(kReportEmail, "Station name"), own);
    sendmail.ReplyTo = own;
    // The plain standard report: it logs a missing body, uses the Italian time line, builds an
    // attachment body and sends NOAA copies.
    composereport(sendmail, kReport1,
                  {kSending, sendaweekreport, true, true, false, ReportForm::NoaaCopies}, own, server);
    plainsend();
    sendaweekreport = false;
}

bool Mail::timedreportsend()
{
    // The weekly flag is read and then reset to "no" before composing, so the next timed run sends
    // the standard report unless the flag is asked for again.
    const bool weekly = run.flag(kReportEmail, kWeekFlag);
    if (weekly)
        run.FTPIni().WriteString(kReportEmail, kWeekFlag, "no");
    newsendemail.ResetMessage();
    maildate(newsendemail);
    const std::string server = run.setting(kReportEmail, "SMTP server");
    const std::string own = run.setting(kReportEmail, "Your email");
    // Passing false keeps the TLS start mode taken at start.
    authserver(server, run.setting(kReportEmail, "SMTP Port"), run.setting(kReportEmail, "SMTP username"),
               run.setting(kReportEmail, "SMTP password"), false);
    newsendemail.From = newsendemail.ReplyTo = own;
    composereport(newsendemail, kReport1, {kSending, weekly, true, true, true, ReportForm::NoaaCopies}, own, server);
    // The send's result goes back to timedreport.
    return authenticatedsend();
}

void Mail::emailweatherreportsend2()
{
    sendmail.ResetMessage();
    const std::string server2 = run.setting(kReportEmail, "SMTP server2");
    maildate(sendmail);
    if (reportauthenticated()) {
        emailweatherreportsendusername2();
        return;
    }
    // With SMTP server2 empty, the report server is used. The port is always "SMTP Port", and the
    // sender falls back from "Your email2" to "Your email".
    const std::string server = server2.empty() ? run.setting(kReportEmail, "SMTP server") : server2;
    std::string own = run.setting(kReportEmail, "Your email2");
    if (own.empty())
        own = run.setting(kReportEmail, "Your email");
    plainserver(server, run.setting(kReportEmail, "SMTP Port"));
    sendmail.From = sendmail.ReplyTo = own;
    // Plain report #2 does not log a missing body, uses the English time line for Italian and has
    // no month report.
    composereport(sendmail, kReport2, {"Sending Weather Report Email #2", false, false, false, false, ReportForm::NoNoaa},
                  own, server2);
    plainsend();
}

void Mail::emailweatherreportsendusername2()
{
    newsendemail.ResetMessage();
    maildate(newsendemail);
    const std::string server = run.setting(kReportEmail, "SMTP server2");
    const std::string own = run.setting(kReportEmail, "Your email2");
    authserver(server, run.setting(kReportEmail, "SMTP Port2"), run.setting(kReportEmail, "SMTP username2"),
               run.setting(kReportEmail, "SMTP password2"), false);
    newsendemail.From = newsendemail.ReplyTo = own;
    // Authenticated report #2 uses the Italian time line and sends the month report as a comma
    // list.
    composereport(newsendemail, kReport2, {kSending, false, true, true, true, ReportForm::NoaaCommaList}, own, server);
    authenticatedsend();
}

// ---- the report in the subject line

// The subject is the whole of "reportsubject.txt"; the body is empty.
void Mail::composesubjectline(Mailer& m, const char* firstLog)
{
    const std::string server = run.setting(kReportEmail, "SMTP server");
    maildate(m);
    run.FTPIni().WriteString(kReportSend, "option", "no");
    run.Log(firstLog);
    run.Log(kCaption);
    mailmemo.clear();
    m.MessageText.clear();
    // Every line of the file, joined with blanks, becomes the subject. A file too large for an
    // e-mail raises FileError.
    m.Subject = joinedWithBlanks(messagelines(web("reportsubject.txt")));
    // The own address here is "email subject only email", which becomes the To when the no-self
    // rule does not apply.
    reportrecipients(m, kSubjectTo, run.setting(kReportEmail, "email subject only email"));
    extraheaders(m, server, false);
}

void Mail::emailweatherreportsendsubject()
{
    sendmail.ResetMessage();
    plainserver(run.setting(kReportEmail, "SMTP server"), run.setting(kReportEmail, "SMTP Port"));
    const std::string own = run.setting(kReportEmail, "Your email");
    sendmail.From = senderField(run.setting(kReportEmail, "Station name"), own);
    sendmail.ReplyTo = own;
    composesubjectline(sendmail, "Sending Weather Report Email by subject line");
    plainsend();
}

// It logs in with the report account.
void Mail::emailweatherreportsendsubjectusername()
{
    newsendemail.ResetMessage();
    authserver(run.setting(kReportEmail, "SMTP server"), run.setting(kReportEmail, "SMTP Port"),
               run.setting(kReportEmail, "SMTP username"), run.setting(kReportEmail, "SMTP password"), true);
    newsendemail.From = newsendemail.ReplyTo = run.setting(kReportEmail, "Your email");
    composesubjectline(newsendemail, "Sending Weather Report Email by subject line, auth");
    authenticatedsend();
}

// ---- the reports of the fixed report times

void Mail::emailweatherreportsendcustomeach()
{
    if (reportauthenticated())
        emailweatherreportsendcustomeachusername();
    else
        pertimereport(PerTime::Plain);
}

void Mail::emailweatherreportsendcustomeachusername() { pertimereport(PerTime::Authenticated); }

void Mail::emailweatherreportsendcustomeachsubject()
{
    if (reportauthenticated())
        emailweatherreportsendcustomeachusernamesubject();
    else
        pertimereport(PerTime::SubjectPlain);
}

void Mail::emailweatherreportsendcustomeachusernamesubject() { pertimereport(PerTime::SubjectAuthenticated); }

// One e-mail for the due report time n: to the list's entry n, its subject from
// "reportsubject<n>.txt" and its body from "customweatherreporteach<n>.txt" (or, in the
// subject-line forms, everything in the subject).
void Mail::pertimereport(PerTime kind)
{
    const bool authenticated = kind == PerTime::Authenticated || kind == PerTime::SubjectAuthenticated;
    const bool subjectLine = kind == PerTime::SubjectPlain || kind == PerTime::SubjectAuthenticated;
    Mailer& m = authenticated ? newsendemail : sendmail;
    m.ResetMessage();
    run.FTPIni().WriteString(kReportSend, "option", "no");
    run.Log(kSending);
    run.Log(kCaption);

    const std::string server = run.setting(kReportEmail, "SMTP server");
    const std::string port = run.setting(kReportEmail, "SMTP Port");
    const std::string own = run.setting(kReportEmail, "Your email");
    if (authenticated)
        authserver(server, port, run.setting(kReportEmail, "SMTP username"),
                   run.setting(kReportEmail, "SMTP password"), kind == PerTime::Authenticated);
    else
        plainserver(server, port);
    maildate(m);
    extraheaders(m, server, false);
    // Every form except the authenticated subject-line form may add the HTML block.
    if (kind != PerTime::SubjectAuthenticated && run.flag(kReportSend, "email html option"))
        extraheaders(m, server, true);
    if (authenticated) {
        m.From = m.ReplyTo = own;
        // The authenticated form always sets the own address as the To. The subject-line form sets
        // it only when the no-self rule does not apply. An in-range list entry replaces it further
        // down.
        if (kind == PerTime::Authenticated || !noSelf(run.setting(kReport, "no email to your email")))
            m.SendTo = own;
    } else {
        m.From = senderField(run.setting(kReportEmail, "Station name"), own);
        m.ReplyTo = own;
    }

    StringList list;
    run.loadList(list, kReport1.to.list);
    // An empty list, or a list of empty entries only, stops here with nothing sent (all_of is true
    // on an empty range).
    if (std::all_of(list.begin(), list.end(), [](const std::string& e) { return e.empty(); }))
        return;
    const std::string number = run.setting(kReport1.to.actual, "number");
    if (number.empty())
        return;
    const int32_t n = StrToInt(number);
    // This is computed in 64 bits before the range check. Example: a number of "3" gives a
    // filecount of 4.
    filecount = static_cast<int32_t>(int64_t{n} + 1);
    m.BCc.clear();
    // An out-of-range n leaves the To as it was above, yet the files named after n are still
    // looked up.
    if (n >= 0 && static_cast<size_t>(n) < list.size())
        m.SendTo = list[static_cast<size_t>(n)];

    // Example: n = 3 reads reportsubject3.txt and customweatherreporteach3.txt.
    const std::string subjectFile = web("reportsubject" + std::to_string(n) + ".txt");
    mailmemo.clear();
    if (subjectLine) {
        if (!fileExists(subjectFile)) {
            run.Log("File not found " + subjectFile);
            return;
        }
        m.Subject = joinedWithBlanks(messagelines(subjectFile));
        m.MessageText.clear();
    } else {
        // The whole subject file becomes the subject. When it is missing, the authenticated form
        // returns without sending, while the plain form goes on.
        if (fileExists(subjectFile)) {
            readmessagefile(subjectFile, false);
            m.Subject = bodyText(mailmemo);
        } else if (authenticated) {
            return;
        }
        // The memo is cleared again so the subject's lines do not end up in the body.
        mailmemo.clear();
        const std::string bodyFile = web("customweatherreporteach" + std::to_string(n) + ".txt");
        if (!fileExists(bodyFile)) {
            run.Log("File not found " + bodyFile);
            return;
        }
        readmessagefile(bodyFile, false);
        // In the plain form with the custom-subject flag set, only the first line of the subject
        // file is kept as the subject.
        if (!authenticated && run.flag(kReport, kReport1.usecustomsubject) && fileExists(subjectFile))
            m.Subject = firstline(subjectFile);
        m.MessageText = bodyText(mailmemo);
    }
    if (authenticated)
        authenticatedsend();
    else
        plainsend();
}

} // namespace skpush
