// The weather warning e-mails: the warning to the warning list (normal, pager and subject-line
// forms, with an optional attachment), and the short subject-as-well e-mail to the SMS list.
#include "mail/mail.h"
#include "platform/files.h"

namespace skpush {

namespace {

// The host writes this section both as "Send email" and "Send Email"; the store matches
// section names without regard to case.
const char* const kSendEmail = "Send Email";
const char* const kHtmlWarning = "email html option warning";

} // namespace

// The warning server and the warning account.
Mail::Sender Mail::warningsender(const std::string& server)
{
    return {server,
            run.setting(kSendEmail, "Port"),
            run.setting(kSendEmail, "use auth username"),
            run.setting(kSendEmail, "use auth password"),
            run.setting(kSendEmail, "From Name"),
            run.setting(kSendEmail, "From Address")};
}

void Mail::emailweatherwarningsend()
{
    mailmemo.clear();
    if (warningauthenticated()) {
        emailweatherwarningsendusername();
        return;
    }
    sendmail.ResetMessage();
    composewarning(sendmail, false);
    plainsend();
}

void Mail::emailweatherwarningsendusername()
{
    newsendemail.ResetMessage();
    composewarning(newsendemail, true);
    authenticatedsend();
}

void Mail::composewarning(Mailer& m, bool authenticated)
{
    mailmemo.clear();
    const bool usecustom = run.flag(kSendEmail, "Use custom?");
    const std::string custom = web("customemailwarningout.txt");
    // The standard text is read without a check: a missing one is the run's error.
    const std::string file = usecustom && fileExists(custom) ? custom : web("emailmessage.txt");
    const StringList lines = messagelines(file);
    const bool pager = run.flag(kSendEmail, "Email to numeric pager");
    mailmemo = pager ? pagerBody(lines, changedegree) : lines;

    const std::string station = run.setting(kSendEmail, "Weather station name");
    const std::string newname = run.setting(kSendEmail, "New subject name");
    const std::string name = authenticated || newname.empty() ? station : newname;
    const std::string subject = run.setting(kSendEmail, "Subject");
    m.Subject = pager ? "" : name + " " + subject;
    maildate(m);
    const std::string server = run.setting(kSendEmail, "Server");

    if (const std::string only = run.setting(kSendEmail, "subject line only"); !only.empty() && only != "no") {
        const std::string joined = joinedWithBlanks(mailmemo);
        m.Subject = !authenticated && usecustom ? joined : name + subject + " " + joined;
        mailmemo.clear();
        m.MessageText.clear();
    } else {
        m.MessageText = bodyText(mailmemo);
    }

    serverandsender(m, warningsender(server));

    StringList to;
    run.loadList(to, "Send Email to list");
    if (!to.empty())
        m.SendTo = to.front();
    if (const std::string test = run.setting(kSendEmail, "test switch"); test.empty() || test == "no") {
        copyfield(m).clear();
        copyrecipients(m, to);
    }

    if (run.flag(kSendEmail, "attach a file to warning")) {
        // A missing file: the warning goes without it, and without the extra header block.
        const std::string attach = run.setting(kSendEmail, "file to attach to warning");
        if (fileExists(attach)) {
            if (authenticated)
                mailerattachments({attach});
            else
                attachmentbody({attach});
        }
    } else {
        extraheaders(m, server, false);
        if (run.flag("Weather report email send", kHtmlWarning))
            extraheaders(m, server, true);
    }
}

void Mail::emailweatherwarningsendsubjectaswell()
{
    if (warningauthenticated()) {
        emailweatherwarningsendsubjectaswellusername();
        return;
    }
    sendmail.ResetMessage();
    composesubjectaswell(sendmail, false);
    plainsend();
}

void Mail::emailweatherwarningsendsubjectaswellusername()
{
    newsendemail.ResetMessage();
    composesubjectaswell(newsendemail, true);
    authenticatedsend();
}

// A subject and no body, to the SMS list.
void Mail::composesubjectaswell(Mailer& m, bool authenticated)
{
    const std::string newname = run.setting(kSendEmail, "New subject name");
    const std::string name = newname.empty() ? run.setting(kSendEmail, "Weather station name") : newname;
    m.Subject = name + " " + run.setting(kSendEmail, "Subject");
    const std::string server = run.setting(kSendEmail, "Server");
    maildate(m);
    extraheaders(m, server, false);
    m.MessageText.clear();

    serverandsender(m, warningsender(server));

    const std::string own = run.setting(kSendEmail, "From Address");
    StringList sms;
    run.loadList(sms, "Send Email to list sms");
    const bool notself = noSelf(run.setting("Weather report", "no email to your email"));
    if (authenticated) {
        if (!notself)
            m.SendTo = own;
        else if (!sms.empty())
            m.SendTo = sms.front();
        m.BCc = run.setting(kSendEmail, "New subject email as well");
        if (!sms.empty()) {
            copyfield(m).clear();
            copyrecipients(m, sms);
        }
    } else {
        m.SendTo = notself && !sms.empty() ? sms.front() : own;
        copyfield(m).clear();
        copyrecipients(m, sms);
    }
    if (run.flag("Weather report email send", kHtmlWarning))
        extraheaders(m, server, true);
}

} // namespace skpush
