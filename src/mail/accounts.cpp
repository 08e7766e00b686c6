// The SMTP servers and accounts of the e-mails, and who logs in: what the senders take when
// they set up their mailer, and what a check of the servers logs on to.
#include "mail/mail.h"
#include "mail/mailkeys.h"

#include "platform/convert.h"

namespace skpush {

namespace {

using mailkeys::kReportEmail;
using mailkeys::kReportSend;
using mailkeys::kUseSsl;

const char* const kReport = "Weather report";
const char* const kSendEmail = "Send Email";
const char* const kMetarServer = "Metar smtpserver";
// The port of SMTP with TLS from the first byte, where STARTTLS cannot work.
const int32_t kSmtpsPort = 465;

// The keys of an account in its section; no user name: the kind never logs in.
struct AccountKeys {
    const char* section;
    const char* server;
    const char* port;
    const char* userSection;
    const char* user;
    const char* password;
    bool explicitTls; // the authenticated mailer asks for STARTTLS whatever "use ssl" says
};

// The standard report as timedreport sends it; report #2 as its authenticated sender does
// (its plain sender uses the report's port); the warnings; the SYNOP and METAR e-mails; the
// two channels of formatted data.
const AccountKeys kReportKeys{kReportEmail, "SMTP server", "SMTP Port", kReportEmail, "SMTP username", "SMTP password",
                              false};
const AccountKeys kReport2Keys{kReportEmail,    "SMTP server2",   "SMTP Port2", kReportEmail, "SMTP username2",
                               "SMTP password2", false};
const AccountKeys kWarningKeys{kSendEmail, "Server", "Port", kSendEmail, "use auth username", "use auth password",
                               true};
const AccountKeys kObservationKeys{kMetarServer,         "name", "Port", kReportEmail, "SMTP username synop",
                                   "SMTP password synop", true};
const AccountKeys kFormattedKeys{"Formated uploads", "email server",    "port", "Formated uploads",
                                 "secure username",  "secure password", true};
const AccountKeys kFormatted2Keys{"Formated uploads2", "email server", "port", nullptr, nullptr, nullptr, false};

} // namespace

bool Mail::reportlogsin(Settings& settings)
{
    return !settings.setting(kReportEmail, "SMTP username").empty() && settings.flag(kReport, "do auth login");
}

bool Mail::warninglogsin(Settings& settings)
{
    return !settings.setting(kSendEmail, "use auth username").empty() && settings.flag(kSendEmail, "use auth warning");
}

void Mail::copyauthwarning(Settings& settings)
{
    // Written as the host writes the section's name here.
    const char* const section = "Send email";
    if (settings.flag(kReport, "do auth login") && settings.setting(section, "use auth warning").empty()) {
        SettingsStore& ini = settings.FTPIni();
        ini.WriteString(section, "use auth warning", "yes");
        ini.WriteString(section, "use auth username", settings.setting(kReportEmail, "SMTP username"));
        ini.WriteString(section, "use auth password", settings.setting(kReportEmail, "SMTP password"));
    }
}

MailTls Mail::smtptls(int32_t port, bool login, bool explicitTls, bool usessl)
{
    if (port == kSmtpsPort)
        return MailTls::Implicit;
    return login && (explicitTls || usessl) ? MailTls::Explicit : MailTls::Default;
}

int32_t Mail::mailport(const std::string& value) { return value.empty() ? 25 : StrToInt(value); }

SmtpAccount Mail::account(Settings& settings, Account kind)
{
    bool login = false;
    const AccountKeys* keys = &kReportKeys;
    switch (kind) {
    case Account::Report:
        login = reportlogsin(settings);
        break;
    case Account::Report2:
        // Without a server of its own, report #2 goes where the report goes.
        if (settings.setting(kReportEmail, kReport2Keys.server).empty())
            return {};
        login = reportlogsin(settings);
        keys = login ? &kReport2Keys : &kReportKeys;
        break;
    case Account::Warning:
        login = warninglogsin(settings);
        keys = &kWarningKeys;
        break;
    case Account::Observations:
        login = settings.flag(kReport, "do auth login synop");
        keys = &kObservationKeys;
        break;
    case Account::Formatted:
        login = settings.flag("Formated upload", "do email secure");
        keys = &kFormattedKeys;
        break;
    case Account::Formatted2:
        keys = &kFormatted2Keys;
        break;
    }
    SmtpAccount a;
    a.server = settings.setting(kind == Account::Report2 ? kReportEmail : keys->section,
                                kind == Account::Report2 ? kReport2Keys.server : keys->server);
    if (a.server.empty())
        return a;
    a.port = mailport(settings.setting(keys->section, keys->port));
    a.login = login;
    if (login) {
        a.user = settings.setting(keys->userSection, keys->user);
        a.password = settings.setting(keys->userSection, keys->password);
    }
    a.tls = smtptls(a.port, login, keys->explicitTls, settings.flag(kReportSend, kUseSsl));
    return a;
}

} // namespace skpush
