#include "mail/mail.h"

#include "platform/convert.h"
#include "platform/datetime.h"

namespace skpush {

namespace {
const char* const kReportSend = "Weather report email send";

// Reports of their own for each report time.
bool customEach(Run& run) { return run.flag(kReportSend, "custom option") && run.flag(kReportSend, "custom option each"); }
} // namespace

void Mail::startup()
{
    changedegree = run.flag("Email week summary", "degree symbol");
    const std::string bcc = run.setting("Email BCC", "use");
    usebcc = bcc == "yes" || bcc.empty();
    newsendemailStartTLS = run.flag(kReportSend, "use ssl");
}

void Mail::readtimeout()
{
    if (const std::string mail = run.setting("Mail timeout", "period"); !mail.empty())
        sendmailTimeout = int64_t{StrToInt(mail)} * 10;
}

void Mail::getthedate() { tempstrdate = messageDateText(run.now()); }

void Mail::dowarning()
{
    if (run.flag("Send Email", "New subject name yes?"))
        run.st.ListBoxemailtodo.push_back("email warning subject as well");
    run.Log2("weather warning email");
    emailweatherwarningsend();
}

void Mail::doreport()
{
    if (customEach(run) && run.setting("Noaa email report", "doing noaa month report").empty())
        emailweatherreportsendcustomeach();
    else
        emailweatherreportsend();
}

void Mail::doreportweek()
{
    sendaweekreport = true;
    emailweatherreportsend();
    sendaweekreport = false;
}

void Mail::doreportsubject()
{
    if (customEach(run))
        emailweatherreportsendcustomeachsubject();
    else if (!run.setting("Weather report email", "SMTP username").empty() && run.flag("Weather report", "do auth login"))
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

void Mail::emailweatherwarningsend() { notAvailable("emailweatherwarningsend"); }
void Mail::emailweatherwarningsendsubjectaswell() { notAvailable("emailweatherwarningsendsubjectaswell"); }
void Mail::emailweatherreportsendglobe() { notAvailable("emailweatherreportsendglobe"); }
void Mail::emailweatherreportsendcustomeach() { notAvailable("emailweatherreportsendcustomeach"); }
void Mail::emailweatherreportsend() { notAvailable("emailweatherreportsend"); }
void Mail::emailweatherreportsend2() { notAvailable("emailweatherreportsend2"); }
void Mail::emailweatherreportsendcustomeachsubject() { notAvailable("emailweatherreportsendcustomeachsubject"); }
void Mail::emailweatherreportsendsubjectusername() { notAvailable("emailweatherreportsendsubjectusername"); }
void Mail::emailweatherreportsendsubject() { notAvailable("emailweatherreportsendsubject"); }
void Mail::emailmetar() { notAvailable("emailmetar"); }
void Mail::emailsynop() { notAvailable("emailsynop"); }
void Mail::emailformateddatasecure() { notAvailable("emailformateddatasecure"); }
void Mail::emailformateddata() { notAvailable("emailformateddata"); }
void Mail::emailformateddata2() { notAvailable("emailformateddata2"); }

} // namespace skpush
