// E-mail: weather reports, warnings, GLOBE data, SYNOP and METAR observations and formatted
// data, each composed from the host's message files and the settings, and sent through the
// plain mailer or the authenticated mailer. The authenticated standard and weekly reports go
// through the sibling program timedreport.
#pragma once

#include "frame/subsystem.h"
#include "mail/compose.h"
#include "platform/mailer.h"

#include <cstdint>
#include <random>
#include <string>

namespace skpush {

// The keys of a report's recipients.
struct RecipientKeys {
    const char* noself;   // "Weather report"/...: the no-self rule
    const char* list;     // the list section of the recipients
    const char* eachtime; // "Weather report email"/...: only the due report time's recipient
    const char* actual;   // section whose "number" is the due report time
};
struct ReportKeys;
struct ReportForm;
struct FormattedChannel;

// An SMTP server, and the account on it, that the e-mails of one kind use, as the settings
// name them (accounts.cpp).
struct SmtpAccount {
    std::string server;
    int32_t port = 25;
    bool login = false; // through the authenticated mailer, with the user name and password
    std::string user, password;
    MailTls tls = MailTls::Default;
};

class Mail : public Subsystem {
public:
    explicit Mail(Run& run);

    // ---- the SMTP servers of the e-mails (accounts.cpp)
    enum class Account { Report, Report2, Warning, Observations, Formatted, Formatted2 };
    static constexpr Account kAccounts[] = {Account::Report,       Account::Report2,   Account::Warning,
                                            Account::Observations, Account::Formatted, Account::Formatted2};
    // The server and account of the e-mails of a kind, as their senders take them (the
    // standard report as timedreport sends it); an empty server: the kind has none of its
    // own. A port that is not a number raises ConvertError.
    static SmtpAccount account(Settings& settings, Account kind);
    // At start: the report account's log-in becomes the warning account's when the host has
    // not set one.
    static void copyauthwarning(Settings& settings);
    // Whether the reports, and the warnings, go through the authenticated mailer.
    static bool reportlogsin(Settings& settings);
    static bool warninglogsin(Settings& settings);
    // The TLS of a mailer: TLS from the first byte on port 465; else STARTTLS required when
    // asked for (the authenticated mailer's explicitTls, "use ssl"), offered otherwise.
    static MailTls smtptls(int32_t port, bool login, bool explicitTls, bool usessl);
    static int32_t mailport(const std::string& value);

    // The settings the mailers take at start, and their time-out (which may not convert).
    void startup();
    void readtimeout();
    void stop() override;

    // ---- the agenda items that choose their sender
    // "dowarning": the subject-line variant follows as an item of its own when the settings
    // ask for it.
    void dowarning();
    void doreport();
    void doreportweek();
    void doreportsubject();
    void doformatedemailsend();

    // ---- weather reports (reports.cpp)
    virtual void emailweatherreportsend();
    virtual void emailweatherreportsend2();
    void emailweatherreportsendusername2();
    virtual void emailweatherreportsendsubject();
    virtual void emailweatherreportsendsubjectusername();
    virtual void emailweatherreportsendcustomeach();
    void emailweatherreportsendcustomeachusername();
    virtual void emailweatherreportsendcustomeachsubject();
    void emailweatherreportsendcustomeachusernamesubject();
    // The authenticated standard report, or the weekly one when the store asks for it (the
    // flag is written back): what timedreport sends. Returns whether the e-mail went.
    bool timedreportsend();

    // ---- weather warnings (warnings.cpp)
    virtual void emailweatherwarningsend();
    void emailweatherwarningsendusername();
    virtual void emailweatherwarningsendsubjectaswell();
    void emailweatherwarningsendsubjectaswellusername();

    // ---- observations and data (observations.cpp)
    virtual void emailweatherreportsendglobe();
    void emailweatherreportsendglobesoil();
    void emailweatherreportsendglobeusername();
    void emailweatherreportsendglobeusernamesoil();
    virtual void emailsynop();
    void emailsynopauth();
    virtual void emailmetar();
    void emailmetarauth();
    virtual void emailformateddatasecure();
    virtual void emailformateddata();
    virtual void emailformateddata2();

    // ---- the steps every e-mail shares (mail.cpp)
    // The message date: sets tempstrdate.
    void getthedate();
    // The mail date step: the Date of the message, and the date and seed of its Message-ID.
    void maildate(Mailer& m);
    // The extra header block, the Message-ID naming `host`.
    void extraheaders(Mailer& m, const std::string& host, bool html);
    // The copy field of the run: BCc when usebcc, else Cc.
    std::string& copyfield(Mailer& m) { return usebcc ? m.BCc : m.Cc; }
    void copyrecipients(Mailer& m, const StringList& entries) { appendCopies(copyfield(m), entries); }
    // A message file's lines (at least one); a file too large for an e-mail raises FileError.
    StringList messagelines(const std::string& path);
    // Appends a message file's lines to the body lines, cleaned when asked.
    void readmessagefile(const std::string& path, bool cleaning);
    // The plain mailer's body becomes a multipart of the body lines (cleaned and
    // transliterated) and the files, a listed file that does not exist leaving its part empty.
    void attachmentbody(const StringList& files);
    // The authenticated mailer's attachments: the listed files that exist.
    void mailerattachments(const StringList& files);
    // Send, logging and recording a failure; the agenda goes on either way.
    bool plainsend();
    bool authenticatedsend();
    // A failed send: logged and recorded.
    void senderror(const Mailer& m, const ClientError& e);
    // The e-mail in the run's record: sent, or failed with the error.
    void recordmail(const Mailer& m, const std::string& error = {});

    // ---- the mailers' events
    void sendmailPITrail(const std::string& line);
    // A failed send of either mailer: the record in "ftplog.txt" (and the advice, when the
    // mailer has one, as a line of its own).
    void sendmailError(const std::string& description, const std::string& advice = {});
    void newsendemailSSLServerAuthentication(const std::string& status);

    Mailer sendmail;     // the plain mailer
    Mailer newsendemail; // the authenticated mailer
    Mime mime;

    // The body lines, and the recipients of the SYNOP and METAR e-mails.
    StringList mailmemo;
    StringList tolistmemo;

    std::string tempstrdate;
    int checkyear = 0, checkmonth = 0, checkday = 0; // UTC date of the last mail date step

    // The weekly report is being sent.
    bool sendaweekreport = false;
    // The due report time plus one, while a per-time report is composed.
    int32_t filecount = 0;
    // The authenticated SYNOP e-mail of this run has been composed.
    bool doneemailsynopauth = false;
    // Settings taken at start.
    bool changedegree = false;
    bool usebcc = false;
    bool newsendemailStartTLS = false;
    int64_t sendmailTimeout = -1; // seconds; -1 keeps the mailer's own

private:
    // ---- what the senders share
    std::string web(const std::string& name) const { return run.st.webfileslocation + name; }
    Language language() { return languageOf(run.setting("Language", "Selected")); }
    // The station name, a blank, the local time, a blank, the local date.
    std::string stationtext(const std::string& name);
    std::string firstline(const std::string& path) { return messagelines(path).front(); }
    void plainserver(const std::string& server, const std::string& port);
    // The authenticated mailer's server and account; explicitTls false leaves the start
    // mode taken at start.
    void authserver(const std::string& server, const std::string& port, const std::string& user,
                    const std::string& password, bool explicitTls);
    void starttimedreport();
    // The server and sender of an e-mail whose variants differ only in the mailer: the
    // authenticated mailer logs in with the account (explicit TLS) and sends from the address
    // alone; the plain one sends from the display name and the address.
    struct Sender {
        std::string server, port, user, password, name, address;
    };
    void serverandsender(Mailer& m, const Sender& s);

    // ---- reports (reports.cpp)
    bool reportauthenticated() { return reportlogsin(run.settings); }
    void composereport(Mailer& m, const ReportKeys& k, const ReportForm& f, const std::string& own,
                       const std::string& idHost);
    void reportrecipients(Mailer& m, const RecipientKeys& k, const std::string& own);
    void composesubjectline(Mailer& m, const char* firstLog);
    enum class PerTime { Plain, Authenticated, SubjectPlain, SubjectAuthenticated };
    void pertimereport(PerTime kind);

    // ---- warnings (warnings.cpp)
    bool warningauthenticated() { return warninglogsin(run.settings); }
    void composewarning(Mailer& m, bool authenticated);
    void composesubjectaswell(Mailer& m, bool authenticated);
    Sender warningsender(const std::string& server);

    // ---- observations (observations.cpp)
    void globe(bool soil);
    void composeglobe(Mailer& m, bool soil);
    bool composesynop(Mailer& m, bool authenticated);
    std::string synopaddress();
    void metarrecipients(Mailer& m, bool toEach);
    void formateddata(const FormattedChannel& c, bool secure);

    std::mt19937 random_;
};

} // namespace skpush
