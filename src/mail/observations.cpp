// The observation and data e-mails: GLOBE data (and soil data) to the GLOBE mailbox, the SYNOP
// and METAR observations to the three METAR addresses, and the formatted data of two channels
// with the webcam picture.
#include "mail/mail.h"
#include "mail/mailkeys.h"
#include "platform/addresses.h"
#include "platform/files.h"

namespace skpush {

namespace {

using mailkeys::kReportEmail;

// Both SYNOP and METAR read this section, whichever mailer sends them: "name" is the server,
// "Port" the port, and a non-empty "from email" is the sender address that synopaddress returns.
const char* const kMetarServer = "Metar smtpserver";
// This path is relative to the program folder and goes through nativeName first. The plain METAR
// sends only the file's first line; the authenticated one sends the whole file.
const char* const kMetarFile = "synopmetar\\metar.txt";
// This flag sits in the "Weather report" section. When it is set, both the SYNOP and the METAR
// e-mails go through the authenticated mailer instead of the plain one.
const char* const kAuthSynop = "do auth login synop";
// Each of these sections gives one address through its "email" key. An empty one is skipped, so
// anywhere from zero to three recipients result.
const char* const kMetarAddresses[] = {"Metar email address1", "Metar email address2", "Metar email address3"};

} // namespace

// The sections and files of a formatted-data channel.
struct FormattedChannel {
    // This section gives "email server", "port", "email subject", "email your email" (sender and
    // reply address) and "email to". The secure form also reads "secure username" and "secure
    // password" from it.
    const char* uploads;    // server, port, subject, addresses, secure account
    // The section whose "web cam attach" flag adds the webcam picture.
    const char* upload;     // "web cam attach"
    // The picture's path is this section's "location" joined with the WebCamFile of the
    // connections section.
    const char* webcamdir;  // "location" of the webcam picture
    const char* connections; // "WebCamFile"
    // The file name is appended directly to run.st.location, so that folder string must already
    // end in a separator.
    const char* file;       // the data, in the program folder
    // Only the plain send logs this; the secure send logs a fixed line of its own.
    const char* log;
};

namespace {

// Channel 1 is sent by both the plain and the secure formatted-data items.
const FormattedChannel kChannel1{"Formated uploads", "Formated upload", "Web cam directory", "Connections",
                                 "formateddata.txt", "Emailing formated data"};
// Channel 2 has only a plain sender: emailformateddata2 passes secure as false.
const FormattedChannel kChannel2{"Formated uploads2", "Formated upload2", "Web cam directory2", "Connections2",
                                 "formateddata2.txt", "Emailing formated data2"};

} // namespace

// ---- GLOBE

void Mail::emailweatherreportsendglobe()
{
    // globe picks the mailer from the report account's log-in. The soil e-mail follows as a
    // separate second message and makes the same choice on its own.
    globe(false);
    if (run.flag("Globe settings", "do it auto soil"))
        emailweatherreportsendglobesoil();
}

void Mail::emailweatherreportsendglobesoil() { globe(true); }

void Mail::globe(bool soil)
{
    // When the report account logs in, the authenticated variant sends, and the early return
    // leaves the plain mailer untouched.
    if (reportauthenticated()) {
        if (soil)
            emailweatherreportsendglobeusernamesoil();
        else
            emailweatherreportsendglobeusername();
        return;
    }
    // The reset comes before composing, so fields of the previous e-mail on this mailer do not
    // carry over.
    sendmail.ResetMessage();
    composeglobe(sendmail, soil);
    plainsend();
}

// The authenticated GLOBE e-mails log in with the report account.
void Mail::emailweatherreportsendglobeusername()
{
    newsendemail.ResetMessage();
    composeglobe(newsendemail, false);
    authenticatedsend();
}

void Mail::emailweatherreportsendglobeusernamesoil()
{
    newsendemail.ResetMessage();
    composeglobe(newsendemail, true);
    authenticatedsend();
}

// The GLOBE e-mails always go to the fixed GLOBE mailbox with the subject "data". The body is the
// data file from the web folder, and the report account's server, port and sender are used.
void Mail::composeglobe(Mailer& m, bool soil)
{
    run.Log(soil ? "Sending Globe Soil Report Email" : "Sending Globe Report Email");
    // The memo is cleared because readmessagefile appends to it.
    mailmemo.clear();
    const std::string file = web(soil ? "globedatasoil.txt" : "globedata.txt");
    // A missing data file is only logged. The e-mail still goes, with the body built from the
    // empty memo.
    if (fileExists(file))
        readmessagefile(file, false);
    else
        run.Log("File not found " + file);
    m.Subject = "data";
    const std::string server = run.setting(kReportEmail, "SMTP server");
    // maildate runs before extraheaders because it sets the date and seed that the Message-ID in
    // the extra header block uses.
    maildate(m);
    extraheaders(m, server, false);
    m.MessageText = bodyText(mailmemo);
    serverandsender(m, {server, run.setting(kReportEmail, "SMTP Port"), run.setting(kReportEmail, "SMTP username"),
                        run.setting(kReportEmail, "SMTP password"), run.setting(kReportEmail, "Station name"),
                        run.setting(kReportEmail, "Your email")});
    m.SendTo = addressOf(kGlobeMailbox);
}

// ---- SYNOP and METAR

// The own address of the SYNOP and the authenticated METAR e-mails.
std::string Mail::synopaddress()
{
    // Example: with "from email" empty and the "Send Email" From Address set to a@b, both SYNOP
    // and the authenticated METAR send from a@b.
    const std::string own = run.setting(kMetarServer, "from email");
    return own.empty() ? run.setting("Send Email", "From Address") : own;
}

// The three METAR addresses, those that are set, become the copies; with toEach the To
// address becomes each of them in turn.
void Mail::metarrecipients(Mailer& m, bool toEach)
{
    // Resetting the list keeps recipients from earlier calls from piling up.
    tolistmemo.clear();
    for (const char* section : kMetarAddresses)
        if (std::string a = run.setting(section, "email"); !a.empty())
            tolistmemo.push_back(std::move(a));
    // Both copy fields are cleared because copyfield fills only one of them, chosen by usebcc, and
    // the other could still hold an old list.
    m.BCc.clear();
    m.Cc.clear();
    copyrecipients(m, tolistmemo);
    // Each assignment overwrites the one before. With addresses 1 and 3 set, SendTo ends as
    // address 3. With none set, SendTo keeps what the caller gave it.
    if (toEach)
        for (const std::string& a : tolistmemo)
            m.SendTo = a;
}

void Mail::emailsynop()
{
    // The authenticated SYNOP goes once per run.
    if (run.flag("Weather report", kAuthSynop)) {
        // The flag is set before the call, so any later SYNOP item in the same run sends nothing
        // at all, neither plain nor authenticated.
        if (!doneemailsynopauth) {
            doneemailsynopauth = true;
            emailsynopauth();
        }
        return;
    }
    sendmail.ResetMessage();
    // composesynop returns false only when the SYNOP file is missing; in that case nothing is
    // sent.
    if (composesynop(sendmail, false))
        plainsend();
}

void Mail::emailsynopauth()
{
    newsendemail.ResetMessage();
    if (composesynop(newsendemail, true))
        authenticatedsend();
}

bool Mail::composesynop(Mailer& m, bool authenticated)
{
    run.Log(authenticated ? "Sending Synoptic Auth." : "Sending Synoptic");
    mailmemo.clear();
    // The file is the program folder, then the synopmetar folder, then the name that "Synop file
    // name" holds.
    const std::string file = run.st.location + nativeName("synopmetar\\") + run.setting("Synop file name", "name");
    if (!fileExists(file)) {
        run.Log("Synop to email not found");
        return false;
    }
    readmessagefile(file, false);
    m.MessageText = bodyText(mailmemo);
    const std::string server = run.setting(kMetarServer, "name");
    // Passing true makes the mailer use explicit TLS. The SYNOP log-in comes from the report
    // section's synop user name and password.
    if (authenticated)
        authserver(server, run.setting(kMetarServer, "Port"), run.setting(kReportEmail, "SMTP username synop"),
                   run.setting(kReportEmail, "SMTP password synop"), true);
    else
        plainserver(server, run.setting(kMetarServer, "Port"));
    const std::string own = synopaddress();
    m.From = m.ReplyTo = own;
    // When the no-self rule does not apply, the own address is the To and metarrecipients keeps
    // it. When it applies, the To becomes the last METAR address that is set.
    const bool notself = noSelf(run.setting("Weather report", "no email to your email"));
    if (!notself)
        m.SendTo = own;
    maildate(m);
    extraheaders(m, server, false);
    m.Subject = synopSubject(language(), run.setting("Synop", "Station name"));
    metarrecipients(m, notself);
    return true;
}

void Mail::emailmetar()
{
    run.Log("Sending Metar");
    // The plain path has already logged "Sending Metar", so the authenticated path logs again
    // under its own line.
    if (run.flag("Weather report", kAuthSynop)) {
        emailmetarauth();
        return;
    }
    sendmail.ResetMessage();
    mailmemo.clear();
    const std::string file = run.st.location + nativeName(kMetarFile);
    if (!fileExists(file)) {
        run.Log("Metar to email file not found");
        return;
    }
    // The first line alone.
    sendmail.MessageText = firstline(file) + "\r\n";
    const std::string server = run.setting(kMetarServer, "name");
    plainserver(server, run.setting(kMetarServer, "Port"));
    // The plain METAR sends from the "Send Email" From Address only; the METAR section's "from
    // email" is not consulted.
    const std::string own = run.setting("Send Email", "From Address");
    sendmail.From = sendmail.ReplyTo = own;
    const bool notself = noSelf(run.setting("Weather report", "no email to your email"));
    if (!notself)
        sendmail.SendTo = own;
    sendmail.Subject = run.setting("Metar subject", "Subject");
    maildate(sendmail);
    extraheaders(sendmail, server, false);
    metarrecipients(sendmail, notself);
    plainsend();
}

void Mail::emailmetarauth()
{
    run.Log("Sending Metar Auth.");
    newsendemail.ResetMessage();
    mailmemo.clear();
    const std::string file = run.st.location + nativeName(kMetarFile);
    if (!fileExists(file)) {
        run.Log("Metar to email not found");
        return;
    }
    readmessagefile(file, false);
    newsendemail.MessageText = bodyText(mailmemo);
    const std::string server = run.setting(kMetarServer, "name");
    authserver(server, run.setting(kMetarServer, "Port"), run.setting(kReportEmail, "SMTP username synop"),
               run.setting(kReportEmail, "SMTP password synop"), true);
    const std::string own = synopaddress();
    newsendemail.From = newsendemail.ReplyTo = own;
    // metarrecipients is called with toEach true below. So when any METAR address is set, the To
    // ends as the last one, and the own address stays only when none is set.
    if (!noSelf(run.setting("Weather report", "no email to your email")))
        newsendemail.SendTo = own;
    // The authenticated METAR reuses the SYNOP subject, built from the station name in the "Synop"
    // section.
    newsendemail.Subject = synopSubject(language(), run.setting("Synop", "Station name"));
    maildate(newsendemail);
    extraheaders(newsendemail, server, false);
    metarrecipients(newsendemail, true);
    authenticatedsend();
}

// ---- formatted data

void Mail::emailformateddata() { formateddata(kChannel1, false); }
void Mail::emailformateddatasecure() { formateddata(kChannel1, true); }
void Mail::emailformateddata2() { formateddata(kChannel2, false); }

void Mail::formateddata(const FormattedChannel& c, bool secure)
{
    run.Log(secure ? "Emailing formated data, secure mail server" : c.log);
    // The secure form logs in through the authenticated mailer; the plain form uses the plain
    // mailer.
    Mailer& m = secure ? newsendemail : sendmail;
    m.ResetMessage();
    mailmemo.clear();
    const std::string data = run.st.location + c.file;
    // A missing data file is skipped without a log line, and the e-mail goes with an empty body.
    if (fileExists(data))
        readmessagefile(data, false);
    m.MessageText = bodyText(mailmemo);
    const std::string server = run.setting(c.uploads, "email server");
    if (secure)
        authserver(server, run.setting(c.uploads, "port"), run.setting(c.uploads, "secure username"),
                   run.setting(c.uploads, "secure password"), true);
    else
        plainserver(server, run.setting(c.uploads, "port"));
    m.Subject = run.setting(c.uploads, "email subject");
    m.From = m.ReplyTo = run.setting(c.uploads, "email your email");
    maildate(m);
    m.SendTo = run.setting(c.uploads, "email to");
    // The extra header block is added only when the picture is not asked for. When the picture is
    // attached, no extra headers are added, whether or not the picture exists.
    if (!run.flag(c.upload, "web cam attach")) {
        extraheaders(m, server, false);
    } else {
        // A missing picture: the data goes alone, without the extra header block.
        const std::string image = joinPath(run.setting(c.webcamdir, "location"), run.setting(c.connections, "WebCamFile"));
        // With the picture present, the secure mailer attaches both the data file and the picture.
        // The plain mailer's body becomes a multipart of the memo, which already holds the data,
        // plus the picture.
        if (fileExists(image)) {
            if (secure)
                mailerattachments({data, image});
            else
                attachmentbody({image});
        }
    }
    if (secure)
        authenticatedsend();
    else
        plainsend();
}

} // namespace skpush
