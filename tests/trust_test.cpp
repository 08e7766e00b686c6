// Whom the TLS clients trust, against ProFTPD with certificates made by the test: a chain
// that verifies for the host name is accepted without a pin; anything else is pinned on first
// use, matched against the pins later, and refused when it matches none, before the log-on.
#include "platform/ftpclient.h"
#include "platform/trust.h"
#include "servers.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace skpush::test {
namespace {

namespace fs = std::filesystem;

// ProFTPD with explicit FTPS and the certificate of certdir (made there, signed by the CA in
// caDir when given), and a client with its own program folder.
struct TlsServer {
    TempDir site, home, certs;
    TestServer server;
    FtpClient client;
    std::vector<std::string> status;

    explicit TlsServer(const std::string& caDir = "") : server(TestServer::proftpd(serverArgs(caDir)))
    {
        client.trust = Trust(home.path);
        client.events.onSSLStatus = [this](const std::string& line) { status.push_back(line); };
        client.SSLStartMode = FtpTls::Explicit;
        client.RemotePort = static_cast<uint16_t>(server.port());
        client.User = "station";
        client.Password = "secret";
        client.Passive = true;
    }
    std::vector<std::string> serverArgs(const std::string& caDir)
    {
        std::vector<std::string> args{"--root", site.path, "--user", "station", "--password", "secret",
                                      "--tls", "explicit", "--certdir", certs.path};
        if (!caDir.empty())
            args.insert(args.end(), {"--ca", caDir});
        return args;
    }
    // Logs on to host and uploads a file; the outcome of the certificate's check.
    Trust::Outcome logOn(const std::string& host = "127.0.0.1")
    {
        client.RemoteHost = host;
        client.Logon();
        writeBytes(home.file("page.htm"), "page");
        client.Upload(home.file("page.htm"), "page.htm");
        EXPECT_EQ(readBytes(site.file("page.htm")), "page");
        client.Logoff();
        return client.certificate().outcome();
    }
    std::string pins() const { return readBytes(home.file(Trust::kPinFileName)); }
    bool pinned() const { return fs::exists(home.file(Trust::kPinFileName)); }
};

// A certificate of a CA in the CA store verifies for its address, not for another name of the
// same server; one from a CA the store lacks does not verify either. What does not verify is
// pinned.
TEST(Trust, VerifiedForItsNameElsePinned)
{
    TempDir ca;
    struct Case {
        const char* name;
        const char* host;
        bool trustCa;
        Trust::Outcome outcome;
        const char* status;
    };
    const Case cases[] = {
        {"CA in the store", "127.0.0.1", true, Trust::Outcome::Verified, "certificate OK"},
        {"another name", "localhost", true, Trust::Outcome::Pinned, "hostname mismatch"},
        {"CA not in the store", "127.0.0.1", false, Trust::Outcome::Pinned, "unable to get local issuer certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir empty;
        writeBytes(empty.file("none.pem"), "");
        ScopedEnv caFile("SKPUSH_CA_FILE", c.trustCa ? ca.file("ca.pem") : empty.file("none.pem"));
        TlsServer s(ca.path);
        EXPECT_EQ(s.logOn(c.host), c.outcome);
        EXPECT_EQ(s.client.certificate().status(), c.status);
        EXPECT_EQ(s.client.certificate().issuer(), "CN = skpush test CA");
        EXPECT_EQ(s.pinned(), c.outcome == Trust::Outcome::Pinned);
        if (s.pinned()) {
            EXPECT_EQ(s.pins(), "# Certificates accepted on first use: HOST PORT SHA-256-FINGERPRINT\r\n" +
                                    std::string(c.host) + " " + std::to_string(s.server.port()) + " " +
                                    s.client.certificate().fingerprint() + "\r\n");
        }
    }
}

// The pin file as people edit it: comments, blank and broken lines, other servers, names in
// capitals, fingerprints in small letters. A pin that does not match refuses the certificate
// with both fingerprints and the line that accepts it; with that line it is accepted. A pin
// file that cannot be read refuses every certificate that does not verify.
TEST(Trust, PinFileAsPeopleEditIt)
{
    TlsServer s;
    EXPECT_EQ(s.logOn(), Trust::Outcome::Pinned);
    const std::string fp = s.client.certificate().fingerprint();
    ASSERT_EQ(fp.size(), 95u);
    std::string small = fp;
    std::transform(small.begin(), small.end(), small.begin(), ::tolower);
    const std::string port = std::to_string(s.server.port());
    const std::string other = "AA" + fp.substr(2);
    writeBytes(s.home.file(Trust::kPinFileName), "# my servers\n\nbroken line\n127.0.0.1 " + port + "\n"
                                                     "example.net 21 " + other + "\n127.0.0.1 1 " + fp + "\n"
                                                     "\t127.0.0.1   " + port + "  " + small + " \n");
    EXPECT_EQ(s.logOn(), Trust::Outcome::MatchesPin);

    writeBytes(s.home.file(Trust::kPinFileName), "127.0.0.1 " + port + " " + other + "\n");
    s.client.RemoteHost = "127.0.0.1";
    try {
        s.client.Logon();
        ADD_FAILURE() << "a certificate that matches no pin was accepted";
    } catch (const FtpError& e) {
        EXPECT_EQ(std::string(e.what()), "Certificate of 127.0.0.1 port " + port +
                                             " refused: it cannot be verified (self-signed certificate) and it is not "
                                             "the certificate pinned for this server. It has SHA-256 " + fp +
                                             "; the pinned one has SHA-256 " + other +
                                             ". The connection was closed in the TLS handshake, before anything was sent over it.");
        const std::string line = "127.0.0.1 " + port + " " + fp;
        EXPECT_EQ(e.advice, "To accept the new certificate, replace the line of 127.0.0.1 " + port + " in " +
                                s.home.file(Trust::kPinFileName) + " with: " + line);
        writeBytes(s.home.file(Trust::kPinFileName), line + "\n");
    }
    EXPECT_FALSE(s.client.Connected());
    EXPECT_EQ(s.logOn(), Trust::Outcome::MatchesPin);

    fs::remove(s.home.file(Trust::kPinFileName));
    fs::create_directory(s.home.file(Trust::kPinFileName));
    EXPECT_THROW(s.logOn(), FtpError);
    EXPECT_TRUE(s.client.certificate().refused());
    EXPECT_NE(s.client.certificate().refusal().find("cannot be read"), std::string::npos);
}

} // namespace
} // namespace skpush::test
