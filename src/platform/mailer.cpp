/*
 * Builds an outgoing e-mail from the fields of a MailMessage and sends it over a libcurl SMTP
 * session. The free functions turn those fields into header lines, a single-part body and the
 * envelope's recipient list. Mailer::Send checks the addresses, then passes either a memory stream
 * of the whole message or a curl MIME tree to exchange, which opens a fresh CurlSession for one
 * connection. During the session, the trail callback feeds command and reply, which record what
 * the exchange has shown in x_: TLS, the EHLO capabilities and the last refusal. failure later
 * reads x_ to word an error. Mime only holds parts and checks that their files open.
 */
#include "platform/mailer.h"

#include "platform/curlsession.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <utility>

namespace skpush {

namespace {

// Each byte passes to tolower as unsigned char, so bytes above 0x7F never reach it as negative
// values; the length never changes, so offsets found in the copy hold in the original.
std::string lowered(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// These two lines describe a body; a multipart message keeps them off its top-level headers
// because they describe its text part.
bool isContentLine(const std::string& line)
{
    return startsWithNoCase(line, "Content-Type:") || startsWithNoCase(line, "Content-Transfer-Encoding:");
}

// The lines of OtherHeaders; a Bcc line never goes into a message.
std::vector<std::string> otherHeaderLines(const std::string& other)
{
    std::vector<std::string> out;
    size_t start = 0;
    // The text splits at each CR and at each LF, so a CR LF pair leaves an empty piece that the
    // empty check drops. With <= the piece after the last break is still read: "A: 1\r\nB: 2"
    // gives "A: 1", "" and "B: 2".
    while (start <= other.size()) {
        size_t end = other.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = other.size();
        const std::string line = oneLine(other.substr(start, end - start));
        if (!line.empty() && !startsWithNoCase(line, "Bcc:"))
            out.push_back(line);
        start = end + 1;
    }
    return out;
}

// Every line break as CR LF.
std::string crlfText(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            out += "\r\n";
            // A CR followed by LF counts as one break, so "a\r\nb" stays as it is, while "a\nb"
            // and "a\rb" both become "a\r\nb".
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += c;
        }
    }
    return out;
}


} // namespace

// ---- MIME encoder

MimePart& Mime::part(size_t i)
{
    // Parts exist only after setPartCount, so an index beyond it raises MimeError instead of
    // growing the list.
    if (i >= parts_.size())
        throw MimeError("MIME part " + std::to_string(i) + " is out of range (" + std::to_string(parts_.size()) +
                        " parts)");
    return parts_[i];
}

// Setting the text clears the file path, and setting a file clears the text, because a part with a
// path is read from the file.
void Mime::PartDecodedString(size_t i, std::string text) { part(i) = MimePart{std::move(text), {}}; }

void Mime::PartDecodedFile(size_t i, std::string path) { part(i) = MimePart{{}, std::move(path)}; }

void Mime::EncodeToString()
{
    std::string failure;
    for (MimePart& p : parts_) {
        if (p.file.empty())
            continue;
        std::ifstream in(p.file, std::ios::binary);
        if (!in) {
            // Only the first failure is worded, but every part that will not open is emptied and
            // the loop goes on, so all files are checked before the throw.
            if (failure.empty())
                failure = "Cannot read file " + p.file + ": " + std::strerror(errno);
            p = MimePart{};
        }
    }
    if (!failure.empty())
        throw MimeError(failure);
}

// ---- the message

std::string textContentType(const MailMessage& m, const std::string& text)
{
    // Each Content-Type line of OtherHeaders overwrites the one before, so the last one wins. Its
    // value is what follows the colon, with leading blanks and tabs removed.
    std::string type = "text/plain; charset=\"us-ascii\"";
    for (const std::string& line : otherHeaderLines(m.OtherHeaders))
        if (startsWithNoCase(line, "Content-Type:")) {
            type = line.substr(line.find(':') + 1);
            type.erase(0, type.find_first_not_of(" \t"));
        }
    // An ASCII text keeps the declared type unchanged, charset included.
    if (isPlainAscii(text))
        return type;
    // The charset parameter's value, quoted or not, becomes utf-8.
    const size_t at = lowered(type).find("charset=");
    if (at == std::string::npos)
        return type + "; charset=\"utf-8\"";
    // The value starts 8 characters on, just past "charset=". For `text/plain;
    // charset="iso-8859-1"; format=flowed` the cut ends after the closing quote, which gives
    // `text/plain; charset="utf-8"; format=flowed`. An unquoted value ends at the next ';'. A
    // quote that is never closed runs to the end.
    size_t end = at + 8;
    if (end < type.size() && type[end] == '"') {
        const size_t close = type.find('"', end + 1);
        end = close == std::string::npos ? type.size() : close + 1;
    } else {
        end = type.find(';', end);
        if (end == std::string::npos)
            end = type.size();
    }
    return type.substr(0, at) + "charset=\"utf-8\"" + type.substr(end);
}

std::vector<std::string> messageHeaders(const MailMessage& m, bool multipart)
{
    std::vector<std::string> lines;
    // addressHeader returns an empty string for a field with no entries; skipping empty lines
    // leaves such a header out.
    auto add = [&lines](const std::string& line) {
        if (!line.empty())
            lines.push_back(line);
    };
    // oneLine drops trailing blanks, so a date that is not empty holds a character other than a
    // space, and find_first_not_of finds it; only the leading spaces go.
    if (const std::string date = oneLine(m.MessageDate); !date.empty())
        add(textHeader("Date", date.substr(date.find_first_not_of(' '))));
    add(addressHeader("From", m.From));
    add(addressHeader("Reply-To", m.ReplyTo));
    add(addressHeader("To", m.SendTo));
    add(addressHeader("Cc", m.Cc));
    if (!oneLine(m.Subject).empty())
        add(textHeader("Subject", m.Subject));

    const std::vector<std::string> other = otherHeaderLines(m.OtherHeaders);
    // buildMime declares the text part's type and encoding itself, so the content lines are
    // dropped here. otherHeaderLines has already removed Bcc.
    if (multipart) {
        for (const std::string& line : other)
            if (!isContentLine(line))
                add(line);
        return lines;
    }
    const std::string body = crlfText(m.MessageText);
    // The test runs on the body as it will leave, after the CR LF conversion, which is the same
    // test singlePartMessage makes. An ASCII body keeps OtherHeaders as given, their Content-Type
    // included.
    if (isPlainAscii(body)) {
        lines.insert(lines.end(), other.begin(), other.end());
        return lines;
    }
    // A text beyond ASCII says so: UTF-8 in quoted-printable.
    const std::string encoding = "Content-Transfer-Encoding: quoted-printable";
    bool typed = false, encoded = false, mimeVersion = false;
    // A Content-Type or Content-Transfer-Encoding line is replaced where it stands. Any that is
    // missing, like MIME-Version, is appended after the other lines.
    for (const std::string& line : other) {
        if (startsWithNoCase(line, "Content-Type:")) {
            add("Content-Type: " + textContentType(m, body));
            typed = true;
        } else if (startsWithNoCase(line, "Content-Transfer-Encoding:")) {
            add(encoding);
            encoded = true;
        } else {
            mimeVersion = mimeVersion || startsWithNoCase(line, "MIME-Version:");
            add(line);
        }
    }
    if (!mimeVersion)
        add("MIME-Version: 1.0");
    if (!typed)
        add("Content-Type: " + textContentType(m, body));
    if (!encoded)
        add(encoding);
    return lines;
}

std::string singlePartMessage(const MailMessage& m)
{
    std::string out;
    for (const std::string& line : messageHeaders(m, false))
        out += line + "\r\n";
    const std::string body = crlfText(m.MessageText);
    // The body is quoted-printable exactly when messageHeaders declared that encoding, because
    // both test the same CR LF body.
    return out + "\r\n" + (isPlainAscii(body) ? body : quotedPrintable(body));
}

std::vector<std::string> envelopeRecipients(const MailMessage& m)
{
    std::vector<std::string> out, seen;
    // Each field passes through oneLine first, so a line break inside a field never splits an
    // entry.
    for (const std::string* field : {&m.SendTo, &m.Cc, &m.BCc})
        for (const std::string& entry : addressList(oneLine(*field))) {
            const std::string box = mailboxOf(entry);
            if (std::find(seen.begin(), seen.end(), lowered(box)) != seen.end())
                continue;
            seen.push_back(lowered(box));
            out.push_back(box);
        }
    return out;
}

// ---- the mailer

Mailer::Mailer()
{
    // trail must see every line, since it updates the exchange state before passing the masked
    // line on. The other events reach the user only when a handler is set.
    sessionEvents_.onPITrail = [this](bool outgoing, const std::string& line) { trail(outgoing, line); };
    sessionEvents_.onConnectionStatus = [this](const std::string& s) {
        if (events.onConnectionStatus)
            events.onConnectionStatus(s);
    };
    sessionEvents_.onSSLStatus = [this](const std::string& s) {
        if (events.onSSLStatus)
            events.onSSLStatus(s);
    };
    // Without a pump handler the answer is true, so the session goes on.
    sessionEvents_.pump = [this] { return !events.pump || events.pump(); };
}

Mailer::~Mailer() = default;

void Mailer::checkSettings() const
{
    if (oneLine(MailServer).empty())
        throw MailerError("No mail server is set");
    // Keeping the port within 1..65535 lets exchange cast it to uint16_t without loss.
    if (MailPort < 1 || MailPort > 65535)
        throw MailerError("Mail server port " + std::to_string(MailPort) + " is out of range");
}

// Only validates; the connection is opened by Send or Probe.
void Mailer::Connect() { checkSettings(); }

void Mailer::Disconnect() { session_.reset(); }

void Mailer::Interrupt()
{
    // A session exists only while exchange runs, so outside a call this does nothing.
    if (session_)
        session_->interrupt();
}

void Mailer::trail(bool outgoing, const std::string& line)
{
    if (outgoing)
        command(line);
    else
        reply(line);
    if (events.onPITrail)
        events.onPITrail(outgoing, x_.mask.line(outgoing, line));
    // reply has just run for this line, so the notice comes right after the last EHLO line is
    // passed on, before the AUTH command. std::exchange clears the flag so the notice is said once
    // per EHLO.
    if (!outgoing && std::exchange(x_.warnUnencrypted, false) && events.onSSLStatus)
        events.onSSLStatus("The mail server " + oneLine(MailServer) + " offers no TLS: the log-in goes unencrypted");
}

void Mailer::command(const std::string& line)
{
    // EHLO or HELO starts the capability list afresh, so the EHLO sent after STARTTLS replaces
    // what the first one offered.
    if (startsWithNoCase(line, "EHLO ") || startsWithNoCase(line, "HELO ")) {
        x_.inEhlo = true;
        x_.offersStartTls = x_.offersAuth = false;
    }
    // Both flags describe only the latest command.
    x_.startTlsSent = startsWithNoCase(line, "STARTTLS");
    x_.quitSent = startsWithNoCase(line, "QUIT");
}

void Mailer::reply(const std::string& line)
{
    // In a multi-line reply, "250-" marks a continuation line; "250 OK" or a bare "250" is the
    // last line.
    const bool last = line.size() == 3 || (line.size() > 3 && line[3] == ' ');
    // A refusal, or a success that makes an earlier refusal history (EHLO refused, HELO
    // taken). What comes after QUIT does not count.
    if (last && !x_.quitSent)
        x_.refusal = line[0] == '4' || line[0] == '5' ? line : std::string();
    // After STARTTLS, a 220 reply means the TLS handshake follows, so the connection counts as
    // encrypted from here.
    if (x_.startTlsSent && line.compare(0, 3, "220") == 0)
        x_.tls = true;
    if (!x_.inEhlo)
        return;
    // Any reply other than 250, such as a refused EHLO, ends the gathering of capabilities.
    if (line.compare(0, 3, "250") != 0) {
        x_.inEhlo = false;
        return;
    }
    // The capability starts after "250-" or "250 ": "250-AUTH PLAIN LOGIN" gives "AUTH PLAIN
    // LOGIN", which sets offersAuth.
    const std::string capability = line.size() > 4 ? line.substr(4) : std::string();
    x_.offersStartTls = x_.offersStartTls || startsWithNoCase(capability, "STARTTLS");
    x_.offersAuth = x_.offersAuth || startsWithNoCase(capability, "AUTH");
    if (last) {
        x_.inEhlo = false;
        // The log-in that follows goes in clear: said before it starts.
        x_.warnUnencrypted = !x_.tls && !x_.offersStartTls && x_.offersAuth && !User.empty() &&
                             SSLStartMode == MailTls::Default;
    }
}

std::string Mailer::failure(int code) const
{
    // An interruption by Interrupt or by the pump is worded by the session, even if an earlier
    // refusal was recorded.
    const auto rc = static_cast<CURLcode>(code);
    if (rc == CURLE_ABORTED_BY_CALLBACK)
        return session_->errorText(rc);
    // Only Explicit mode sets CURLUSESSL_ALL, so this wording covers a server that never offered
    // STARTTLS.
    if (rc == CURLE_USE_SSL_FAILED && !x_.offersStartTls)
        return "The mail server " + oneLine(MailServer) + " offers no STARTTLS: nothing was sent, as TLS was asked for";
    // The server's refusal says best what went wrong.
    if (!x_.refusal.empty())
        return x_.refusal;
    // failure dereferences session_, so exchange calls it before resetting the session.
    return session_->errorText(rc);
}

void Mailer::Send()
{
    checkSettings();
    const std::vector<std::string> recipients = envelopeRecipients(*this);
    if (recipients.empty())
        throw MailerError("No recipient: the e-mail has no To, Cc or Bcc address");
    // From falls back to ReplyTo. When both are empty, from stays empty and the envelope sender
    // goes as "<>".
    const std::string from = mailboxOf(oneLine(From.empty() ? ReplyTo : From));
    // Every address is checked before any connection is opened, so a bad one sends nothing.
    for (const std::string& box : recipients)
        if (!validMailbox(box))
            throw MailerError("Not a valid e-mail address: \"" + box + "\"");
    if (!from.empty() && !validMailbox(from))
        throw MailerError("Not a valid e-mail address: \"" + from + "\"");

    std::vector<std::string> rcpt;
    for (const std::string& box : recipients)
        rcpt.push_back("<" + box + ">");
    const std::string mailFrom = "<" + from + ">";
    // rcptList and headerList live until Send returns, which covers the whole perform inside
    // exchange.
    CurlList rcptList(rcpt);
    const bool multipart = !MessageParts.empty() || !Attachments.empty();
    // The single-part message carries its headers inside raw, so only a multipart message needs a
    // header list.
    CurlList headerList(multipart ? messageHeaders(*this, true) : std::vector<std::string>{});
    std::string raw = multipart ? std::string() : singlePartMessage(*this);
    curl_mime* mime = nullptr;
    FILE* body = nullptr;
    if (!multipart) {
        // The stream reads raw's own buffer. cleanup is declared after raw, so it is destroyed
        // first and the stream closes before raw goes.
        body = ::fmemopen(raw.data(), raw.size(), "rb");
        if (!body)
            throw MailerError(std::string("Cannot prepare the message: ") + std::strerror(errno));
    }
    // The stream and the MIME tree are released also when exchange throws. For a single-part
    // message mime stays null.
    struct Cleanup {
        FILE*& body;
        curl_mime*& mime;
        ~Cleanup()
        {
            if (body)
                std::fclose(body);
            curl_mime_free(mime);
        }
    } cleanup{body, mime};
    exchange(body, static_cast<int64_t>(raw.size()), [&](CURL* h) {
        curl_easy_setopt(h, CURLOPT_MAIL_FROM, mailFrom.c_str());
        curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcptList.list);
        if (multipart) {
            // The MIME tree is built here because curl_mime_init needs the handle.
            mime = buildMime(h);
            curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.list);
        }
    });
}

void Mailer::Probe()
{
    checkSettings();
    // Without a message and recipients the exchange is the log-on and one command of ours.
    exchange(nullptr, 0, [](CURL* h) { curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "NOOP"); });
}

void Mailer::exchange(FILE* body, int64_t size, const std::function<void(CURL*)>& message)
{
    // Each exchange gets a new session, the certificate check is reset to this server and port,
    // and x_ is cleared, so nothing carries over from an earlier call.
    session_ = std::make_unique<CurlSession>(sessionEvents_);
    tlscheck_.reset(oneLine(MailServer), static_cast<uint16_t>(MailPort));
    tlscheck_.log = [this](const std::string& line) {
        if (events.onSSLStatus)
            events.onSSLStatus(line);
    };
    x_ = Exchange{};
    // With TLS from the first byte the connection starts encrypted, which keeps reply from raising
    // the unencrypted log-in notice.
    x_.tls = implicitTls();
    // A Timeout of zero or less falls back to 60 seconds.
    const long seconds = static_cast<long>(Timeout > 0 ? Timeout : 60);
    session_->setIdleLimit(seconds);
    // The lambda captures seconds and message by reference, so it must not run after exchange
    // returns.
    session_->setConfigure([&](CURL* h) {
        if (!User.empty()) {
            curl_easy_setopt(h, CURLOPT_USERNAME, User.c_str());
            curl_easy_setopt(h, CURLOPT_PASSWORD, Password.c_str());
        }
        // Default maps to CURLUSESSL_TRY: STARTTLS when offered, otherwise the exchange goes in
        // clear. Explicit maps to CURLUSESSL_ALL, which makes curl fail with CURLE_USE_SSL_FAILED
        // when STARTTLS is not offered.
        long useSsl = SSLStartMode == MailTls::Explicit ? CURLUSESSL_ALL : CURLUSESSL_TRY;
        if (implicitTls())
            useSsl = CURLUSESSL_NONE; // the scheme asks for TLS from the first byte
        curl_easy_setopt(h, CURLOPT_USE_SSL, useSsl);
        curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        trust.configure(h, tlscheck_);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, seconds);
        curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, seconds);
        // One message per connection: the exchange ends with QUIT within the call.
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        message(h);
    });

    CurlSession::Request r;
    r.url = std::string(implicitTls() ? "smtps://" : "smtp://") + hostForUrl(oneLine(MailServer)) + ":" +
            std::to_string(MailPort);
    r.fresh = true;
    r.upload = body;
    r.uploadSize = body ? size : -1;
    const CURLcode rc = session_->perform(r);
    // The certificate event fires only when a TLS check actually happened.
    if (tlscheck_.outcome() != Trust::Outcome::None && events.onSSLServerAuthentication)
        events.onSSLServerAuthentication(tlscheck_.subject(), tlscheck_.issuer(), tlscheck_.status());
    if (rc != CURLE_OK) {
        // The message and the cause are taken before the reset, because both need the session.
        const std::string message = failure(rc);
        const ClientError::Cause cause = session_->failureCause(rc);
        session_.reset();
        // A certificate refused in the handshake is the cause: the refusal says why, and how
        // to accept the certificate.
        if (tlscheck_.refused())
            throw MailerError(tlscheck_.refusal(), tlscheck_.advice(), ClientError::Cause::Untrusted);
        throw MailerError(message, {}, cause);
    }
    session_.reset();
}

curl_mime* Mailer::buildMime(CURL* h) const
{
    // Without MessageParts, MessageText becomes the first part. Attachments always follow as file
    // parts in base64.
    std::vector<MimePart> parts = MessageParts;
    if (parts.empty())
        parts.push_back(MimePart{MessageText, {}});
    for (const std::string& file : Attachments)
        parts.push_back(MimePart{{}, file});

    curl_mime* mime = curl_mime_init(h);
    for (size_t i = 0; i < parts.size(); ++i) {
        curl_mimepart* p = curl_mime_addpart(mime);
        if (!parts[i].file.empty()) {
            curl_mime_filedata(p, parts[i].file.c_str());
            curl_mime_encoder(p, "base64");
            continue;
        }
        const std::string text = crlfText(parts[i].text);
        // libcurl copies the data given to curl_mime_data, so the local text may go at the end of
        // the iteration.
        curl_mime_data(p, text.data(), text.size());
        // The first part is the message's text, declared as OtherHeaders describe it.
        const std::string type = i == 0 ? textContentType(*this, text)
                                        : (isPlainAscii(text) ? "text/plain; charset=\"us-ascii\""
                                                              : "text/plain; charset=\"utf-8\"");
        curl_mime_type(p, type.c_str());
        // The encoder matches the charset choice: 7bit for plain ASCII, quoted-printable for
        // anything else.
        curl_mime_encoder(p, isPlainAscii(text) ? "7bit" : "quoted-printable");
    }
    return mime;
}

} // namespace skpush
