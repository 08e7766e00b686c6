// What the program needs of an SMTP mailer and a MIME encoder. A mailer sends one message per
// Send over SMTP (plain, STARTTLS or TLS from the first byte, with or without a log-in): the
// call blocks until the exchange is over, and the protocol trail, status lines and the
// server's certificate are delivered as events during the call. Implemented on libcurl's SMTP
// and MIME support; TLS goes through the trust component.
#pragma once

#include "platform/mailformat.h"
#include "platform/transfer.h"
#include "platform/trust.h"

#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace skpush {

struct MailerError : ClientError {
    using ClientError::ClientError;
};
struct MimeError : ClientError {
    using ClientError::ClientError;
};

// When the mailer starts TLS.
enum class MailTls {
    // STARTTLS when the server offers it; without it the exchange goes unencrypted, and a
    // log-in is announced on the status events first.
    Default,
    // STARTTLS, or nothing is sent.
    Explicit,
    // TLS from the first byte.
    Implicit,
};

// One part of a multipart body: the content of a file when `file` is set, else `text` (which
// may be empty: an empty part).
struct MimePart {
    std::string text;
    std::string file;
};

// The MIME encoder: a multipart body of a text and files, built part by part.
class Mime {
public:
    void ResetData() { parts_.clear(); }
    void setPartCount(size_t n) { parts_.resize(n); }
    size_t PartCount() const { return parts_.size(); }
    void PartDecodedString(size_t i, std::string text);
    void PartDecodedFile(size_t i, std::string path);
    // Checks that every file part can be read. A file that cannot is left out (its part stays
    // empty) and the first such failure raises MimeError once all parts are checked. The
    // encoding itself happens as the message leaves: the mailer streams the files.
    void EncodeToString();
    // The parts, to become a mailer's body.
    const std::vector<MimePart>& Message() const { return parts_; }

private:
    MimePart& part(size_t i);
    std::vector<MimePart> parts_;
};

// The fields of a message. Addresses: To is one entry, Cc and BCc comma lists (empty entries
// are skipped); an entry is an address or "Name <address>".
struct MailMessage {
    std::string From;
    std::string ReplyTo;
    std::string SendTo;
    std::string Cc;
    std::string BCc; // recipients only: never in a header
    std::string Subject;
    std::string MessageDate; // the Date header's value
    // Further header lines, separated by CR LF. Their Content-Type and
    // Content-Transfer-Encoding describe the text; a text with non-ASCII characters goes as
    // UTF-8 and quoted-printable whatever they say.
    std::string OtherHeaders;
    std::string MessageText;
    // A multipart body (the MIME encoder's message); when set, MessageText is not used.
    std::vector<MimePart> MessageParts;
    // Files that follow the text as attachments.
    std::vector<std::string> Attachments;
};

// The message as it leaves when it has neither parts nor attachments: the header lines, an
// empty line and the body, with CR LF line ends.
std::string singlePartMessage(const MailMessage& m);
// The header lines (without line ends) of a message; for a multipart message without the
// content lines, which then describe its text part.
std::vector<std::string> messageHeaders(const MailMessage& m, bool multipart);
// The content type of the text: from OtherHeaders ("text/plain" when it names none), with
// charset utf-8 when the text is not plain ASCII.
std::string textContentType(const MailMessage& m, const std::string& text);
// The envelope: the mailboxes of To, Cc and BCc, each once, in that order.
std::vector<std::string> envelopeRecipients(const MailMessage& m);

class CurlSession;

class Mailer : public MailMessage {
public:
    Mailer();
    ~Mailer();
    Mailer(const Mailer&) = delete;
    Mailer& operator=(const Mailer&) = delete;

    // onPITrail (commands and replies, the log-in masked), onConnectionStatus, onSSLStatus
    // (also the notice of a log-in without TLS, and a certificate pinned on first use),
    // onSSLServerAuthentication (after an exchange with TLS), pump.
    TransferEvents events;
    // Whom TLS trusts: a certificate that is refused ends the exchange in the handshake, before
    // anything of the log-in leaves, and Send raises the refusal with its advice.
    Trust trust;

    std::string MailServer;
    int32_t MailPort = 25;
    // A log-in when User is not empty.
    std::string User;
    std::string Password;
    MailTls SSLStartMode = MailTls::Default;
    // Seconds allowed for connecting and for each reply.
    int64_t Timeout = 60;

    // The server, as "smtp://host:port" ("smtps" for TLS from the first byte): for the run's
    // record.
    std::string serverAddress() const
    {
        return serverUrl(SSLStartMode == MailTls::Implicit ? "smtps" : "smtp", MailServer, MailPort);
    }
    // Empties every field of the message.
    void ResetMessage() { static_cast<MailMessage&>(*this) = MailMessage{}; }
    void AddAttachment(const std::string& path) { Attachments.push_back(path); }
    size_t AttachmentCount() const { return Attachments.size(); }

    // Connect checks the connection settings; Send makes the whole exchange, from the
    // greeting to QUIT, and raises MailerError when the message did not go; Disconnect ends
    // what a failed Send may have left.
    void Connect();
    void Send();
    // Logs on as Send would (the greeting, EHLO, STARTTLS or TLS from the first byte, AUTH
    // when User is set) and sends nothing else: a NOOP, then QUIT. Raises MailerError as Send
    // does.
    void Probe();
    // The check of the server's certificate in the last exchange with TLS.
    const Trust::Check& certificate() const { return tlscheck_; }
    void Disconnect();
    // Stops the call under way.
    void Interrupt();

private:
    bool implicitTls() const { return SSLStartMode == MailTls::Implicit; }
    void checkSettings() const;
    void trail(bool outgoing, const std::string& line);
    void command(const std::string& line);
    void reply(const std::string& line);
    std::string failure(int rc) const;
    curl_mime* buildMime(CURL* h) const;
    // One exchange with the server: the log-on the settings ask for, then what `message` sets
    // up on the handle (the envelope and the body, or a command); the body is read from `body`.
    void exchange(FILE* body, int64_t size, const std::function<void(CURL*)>& message);

    std::unique_ptr<CurlSession> session_;
    TransferEvents sessionEvents_;
    Trust::Check tlscheck_;
    // What the exchange under way has shown so far.
    struct Exchange {
        AuthTrailMask mask;
        bool tls = false;          // the connection is encrypted
        bool inEhlo = false;       // the EHLO reply is coming
        bool startTlsSent = false; // the last command was STARTTLS
        bool quitSent = false;
        std::string refusal;       // the server's last refusal (4xx, 5xx) not undone by a success
        bool warnUnencrypted = false;
        bool offersStartTls = false;
        bool offersAuth = false;
    } x_;
};

} // namespace skpush
