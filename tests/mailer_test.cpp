// The mailer against a real SMTP server on loopback: plain, STARTTLS and TLS from the first
// byte, with and without a log-in; what arrives (envelope, headers, parts) and what the
// protocol trail shows; refusals and a server that is not there.
#include "platform/mailer.h"
#include "smtprecords.h"

#include <gtest/gtest.h>

#include <optional>

namespace skpush::test {
namespace {

using Strings = std::vector<std::string>;

const char* const kPassword = "s3cret-Pa55";

// A mailer on the test server, with its trail and status lines recorded; the pins of
// certificates go to a folder of its own unless `trust` is given.
struct MailerRun {
    // Declared before m, so the folder exists before the mailer is set up and is removed only
    // after the mailer is destroyed.
    TempDir pins;
    Mailer m;
    // Each trail line starts with "> " for what the mailer sent and "< " for what it read;
    // sawTrail matches whole lines with that prefix.
    Strings trail, status, certificates;

    explicit MailerRun(int port, std::optional<Trust> trust = std::nullopt)
    {
        // Without a Trust each run pins into its own new folder and so starts with no pins; the
        // certificate test passes one shared folder to carry a pin from one run to the next.
        m.trust = trust ? *trust : Trust(pins.path);
        m.MailServer = "127.0.0.1";
        m.MailPort = port;
        m.Timeout = 20;
        // The callbacks capture this, so a MailerRun must stay where it was built; a copy would
        // still record into the original's lists.
        m.events.onPITrail = [this](bool outgoing, const std::string& l) { trail.push_back((outgoing ? "> " : "< ") + l); };
        // SSL and connection status share one list, so a test can look for a notice such as
        // "pinned on first use" without knowing which event raised it.
        auto add = [this](const std::string& l) { status.push_back(l); };
        m.events.onSSLStatus = add;
        m.events.onConnectionStatus = add;
        m.events.onSSLServerAuthentication = [this](const std::string& s, const std::string&, const std::string& st) {
            certificates.push_back(s + " | " + st);
        };
        m.From = "\"Hill\" <wx@hill.example>";
        m.ReplyTo = "wx@hill.example";
        m.SendTo = "alice@example.net";
        m.Subject = "Test";
        m.MessageDate = " Thu, 15 Jul 2021 14:03:05 +0200";
        // CRLF endings, so the received body must equal this string byte for byte.
        m.MessageText = "line one\r\nline two\r\n";
    }
    // Only sets credentials; the default is the password the test servers require, and the
    // failures test passes "wrong".
    void login(const std::string& password = kPassword)
    {
        m.User = "station";
        m.Password = password;
    }
    // Send; the error's text, or "" when the message went.
    std::string send()
    {
        // Only MailerError is turned into text; any other exception escapes and fails the test. A
        // throw from Connect or Send skips Disconnect.
        try {
            m.Connect();
            m.Send();
            m.Disconnect();
            return "";
        } catch (const MailerError& e) {
            return e.what();
        }
    }
    // Joined with "\n" so find() can look for a substring anywhere in the exchange, where sawTrail
    // needs an exact line.
    std::string trailText() const
    {
        std::string out;
        for (const auto& l : trail)
            out += l + "\n";
        return out;
    }
    bool sawTrail(const std::string& line) const { return std::find(trail.begin(), trail.end(), line) != trail.end(); }
};

Strings authServer(const char* tls) { return {"--tls", tls, "--user", "station", "--password", kPassword}; }

TEST(Mailer, LogsInOverTlsAndNeverShowsThePassword)
{
    // Default and Explicit both run against a STARTTLS server and Implicit against TLS from the
    // first byte; each case must arrive over TLS.
    const struct {
        const char* serverTls;
        MailTls mode;
    } cases[] = {{"starttls", MailTls::Default}, {"starttls", MailTls::Explicit}, {"implicit", MailTls::Implicit}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serverTls);
        SmtpServer server(authServer(c.serverTls));
        MailerRun r(server.port());
        r.login();
        r.m.SSLStartMode = c.mode;
        r.m.Cc = ",bob@example.net";
        r.m.BCc = ",carol@example.net";
        EXPECT_EQ(r.send(), "");
        const auto got = server.received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].tls);
        EXPECT_EQ(got[0].auth, "station");
        EXPECT_EQ(got[0].from, "wx@hill.example");
        EXPECT_EQ(got[0].rcpt, (Strings{"alice@example.net", "bob@example.net", "carol@example.net"}));
        // Bcc goes only into the envelope: no Bcc header, and "carol" nowhere in the raw message.
        EXPECT_FALSE(got[0].hasHeader("Bcc"));
        EXPECT_EQ(got[0].raw.find("carol"), std::string::npos);
        EXPECT_EQ(got[0].header("Cc"), "bob@example.net");
        EXPECT_EQ(got[0].body(), "line one\r\nline two\r\n");

        // The trail shows the exchange but nothing of the log-in's answers.
        EXPECT_TRUE(r.sawTrail("> AUTH PLAIN")) << r.trailText();
        // The credentials line goes into the trail as asterisks only.
        EXPECT_TRUE(r.sawTrail("> ****")) << r.trailText();
        EXPECT_NE(r.trailText().find("> MAIL FROM:<wx@hill.example>"), std::string::npos) << r.trailText();
        EXPECT_TRUE(r.sawTrail("> QUIT")) << r.trailText();
        // PLAIN credentials are NUL, user, NUL, password; the length 9 (1 + 7 + 1) is needed
        // because a C-string constructor would stop at the first NUL. Neither the password nor
        // this base64 form may appear in the trail.
        const std::string plain = base64(std::string("\0station\0", 9) + kPassword);
        EXPECT_EQ(r.trailText().find(kPassword), std::string::npos);
        EXPECT_EQ(r.trailText().find(plain), std::string::npos);
        // Exactly one server-authentication event per run.
        ASSERT_EQ(r.certificates.size(), 1u);
        EXPECT_NE(r.certificates[0].find("CN = 127.0.0.1"), std::string::npos) << r.certificates[0];
    }
}

TEST(Mailer, CertificatesAreVerifiedOrPinnedAndAChangedOneGetsNothing)
{
    // A certificate from a CA the client trusts: accepted, nothing pinned.
    {
        TempDir ca;
        // The server is given the folder and the client trusts the ca.pem in it.
        SmtpServer server({"--tls", "starttls", "--ca", ca.path});
        MailerRun r(server.port(), Trust({}, ca.file("ca.pem")));
        EXPECT_EQ(r.send(), "");
        ASSERT_EQ(r.certificates.size(), 1u);
        EXPECT_NE(r.certificates[0].find("| certificate OK"), std::string::npos) << r.certificates[0];
        EXPECT_EQ(server.received().size(), 1u);
    }

    // A self-signed one: pinned on first use, then accepted; another one on the same host and
    // port is refused in the handshake, before the log-in.
    TempDir pins, certs, otherCerts;
    // Held in an optional so it can be destroyed mid-test, freeing the port for a server with
    // another certificate.
    std::optional<SmtpServer> server;
    server.emplace(Strings{"--tls", "starttls", "--certdir", certs.path, "--user", "station", "--password", kPassword});
    const int port = server->port();
    // Both runs share pins: run 0 must report the pin once, run 1 must find it and report nothing.
    for (int i = 0; i < 2; ++i) {
        MailerRun r(port, Trust(pins.path));
        r.login();
        EXPECT_EQ(r.send(), "");
        EXPECT_EQ(std::count_if(r.status.begin(), r.status.end(),
                                [](const std::string& l) { return l.find("pinned on first use") != std::string::npos; }),
                  i == 0 ? 1 : 0);
    }
    EXPECT_EQ(server->received().size(), 2u);
    server.reset();
    SmtpServer changed({"--tls", "starttls", "--certdir", otherCerts.path, "--user", "station", "--password", kPassword,
                        "--port", std::to_string(port)});
    // Send is called directly rather than through send() so the caught MailerError's advice can be
    // read.
    MailerRun r(port, Trust(pins.path));
    r.login();
    try {
        r.m.Send();
        ADD_FAILURE() << "a changed certificate was accepted";
    } catch (const MailerError& e) {
        // rfind at position 0 is a prefix test: the message must start with host, port and
        // "refused".
        EXPECT_EQ(std::string(e.what()).rfind("Certificate of 127.0.0.1 port " + std::to_string(port) + " refused", 0), 0u)
            << e.what();
        EXPECT_NE(e.advice.find("To accept the new certificate"), std::string::npos) << e.advice;
    }
    // No AUTH in the trail: the refusal came in the handshake, before any password could leave.
    EXPECT_FALSE(r.sawTrail("> AUTH PLAIN")) << r.trailText();
    EXPECT_TRUE(changed.received().empty());
}

TEST(Mailer, NoUnannouncedLogInWithoutTls)
{
    // A server without TLS that still takes a log-in.
    SmtpServer server({"--user", "station", "--password", kPassword, "--auth-without-tls"});
    // Asked for TLS: the server offers none, so nothing is sent and no password leaves.
    MailerRun asked(server.port());
    asked.login();
    asked.m.SSLStartMode = MailTls::Explicit;
    // Explicit requires STARTTLS, so with none offered the mailer must give up instead of logging
    // in in the clear.
    const std::string error = asked.send();
    EXPECT_EQ(error, "The mail server 127.0.0.1 offers no STARTTLS: nothing was sent, as TLS was asked for");
    EXPECT_FALSE(asked.sawTrail("> AUTH PLAIN")) << asked.trailText();
    EXPECT_TRUE(server.received().empty());

    // Not asked: the log-in goes, said so before it.
    MailerRun notAsked(server.port());
    notAsked.login();
    EXPECT_EQ(notAsked.send(), "");
    const std::string notice = "The mail server 127.0.0.1 offers no TLS: the log-in goes unencrypted";
    EXPECT_NE(std::find(notAsked.status.begin(), notAsked.status.end(), notice), notAsked.status.end());
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_FALSE(server.received()[0].tls);
    EXPECT_EQ(server.received()[0].auth, "station");
}

TEST(Mailer, FailuresSayWhatWentWrong)
{
    SmtpServer server({"--tls", "starttls", "--user", "station", "--password", kPassword, "--refuse-rcpt",
                       "nobody@example.net"});
    MailerRun wrongPassword(server.port());
    wrongPassword.login("wrong");
    // Only the SMTP reply code 535 is compared, not the server's text.
    EXPECT_EQ(wrongPassword.send().substr(0, 3), "535");

    MailerRun refused(server.port());
    refused.login();
    refused.m.SendTo = "nobody@example.net";
    EXPECT_EQ(refused.send(), "550 5.1.1 <nobody@example.net>: Recipient address rejected: no such user");

    MailerRun noRecipient(server.port());
    // With To cleared and no Cc or Bcc set, there is no recipient at all.
    noRecipient.m.SendTo.clear();
    EXPECT_EQ(noRecipient.send(), "No recipient: the e-mail has no To, Cc or Bcc address");

    // An address that would smuggle a command into the exchange is refused before it starts.
    for (const char* bad : {"alice@example.net>\r\nRCPT TO:<eve@example.net", "bob smith@example.net"}) {
        // A fresh run per address; an empty trail shows the refusal came before any connection.
        // The first carries CRLF and a second RCPT, the second a space.
        MailerRun badAddress(server.port());
        badAddress.m.SendTo = bad;
        EXPECT_EQ(badAddress.send().rfind("Not a valid e-mail address", 0), 0u) << bad;
        EXPECT_TRUE(badAddress.trail.empty());
    }

    MailerRun noServer(server.port());
    noServer.m.MailServer.clear();
    EXPECT_EQ(noServer.send(), "No mail server is set");
    EXPECT_TRUE(server.received().empty());

    // The port is read before stop(); afterwards nothing listens there and any error text passes.
    const int port = server.port();
    server.stop();
    MailerRun gone(port);
    EXPECT_NE(gone.send(), "");
}

TEST(Mailer, MultipartBodiesCarryTextAndFiles)
{
    SmtpServer server;
    TempDir dir;
    const std::string picture = dir.file("cam.jpg");
    std::string bytes;
    // 7 and 256 share no factor, so the first 256 values of i * 7 wrap through every byte value,
    // NUL and high bytes included, testing a binary round trip.
    for (int i = 0; i < 3000; ++i)
        bytes += static_cast<char>(i * 7);
    writeBytes(picture, bytes);

    // The MIME encoder's parts: a non-ASCII text, an empty part, the file.
    MailerRun withParts(server.port());
    Mime mime;
    // Part 1 is never filled, so it must arrive with empty content.
    mime.setPartCount(3);
    mime.PartDecodedString(0, "Gr\u00FC\u00DFe 21\u00B0C\r\n");
    mime.PartDecodedFile(2, picture);
    mime.EncodeToString();
    withParts.m.MessageParts = mime.Message();
    // Despite this Content-Type, the assertions expect a multipart/mixed top-level type with
    // text/html only on the first part.
    withParts.m.OtherHeaders = "Message-ID: <2021.07.15.101.sk@127.0.0.1>\r\nMIME-Version: 1.0\r\n"
                               "Content-Transfer-Encoding: 7bit\r\nContent-Type: text/html; charset=\"us-ascii\"";
    EXPECT_EQ(withParts.send(), "");

    // The authenticated mailer's attachments after a plain text.
    MailerRun withAttachments(server.port());
    // The attachment follows the plain MessageText, giving two parts: text, then file.
    withAttachments.m.AddAttachment(picture);

    EXPECT_EQ(withAttachments.send(), "");
    // Messages are listed in the order sent: the MIME-encoder message first, the attachment one
    // second.
    const auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(got[0].parts.size(), 3u);
    EXPECT_EQ(got[0].parts[0].type, "text/html");
    EXPECT_EQ(got[0].parts[0].content, "Gr\u00FC\u00DFe 21\u00B0C\r\n");
    EXPECT_EQ(got[0].parts[1].content, "");
    EXPECT_EQ(got[0].parts[2].type, "image/jpeg");
    EXPECT_EQ(got[0].parts[2].filename, "cam.jpg");
    EXPECT_EQ(got[0].parts[2].content, bytes);
    EXPECT_EQ(got[0].header("Message-ID"), "<2021.07.15.101.sk@127.0.0.1>");
    EXPECT_EQ(got[0].header("Content-Type").rfind("multipart/mixed", 0), 0u) << got[0].raw;

    ASSERT_EQ(got[1].parts.size(), 2u);
    EXPECT_EQ(got[1].parts[0].content, "line one\r\nline two\r\n");
    EXPECT_EQ(got[1].parts[1].content, bytes);
}

} // namespace
} // namespace skpush::test
