// The HTTP client against real servers on loopback: the events of a request, replies in memory
// and in a file within their size and time limits, headers and credentials, ports, proxies
// (Debian's tinyproxy), HTTPS, redirects hop by hop, the failures and their texts, the
// time-out, and the masking of secrets.
#include "netservers.h"
#include "platform/httpclient.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <sys/resource.h>

namespace skpush::test {
namespace {

namespace fs = std::filesystem;

// A client that records its events as lines.
struct RecordedClient {
    HttpClient c;
    std::vector<std::string> events;
    int pumps = 0;
    RecordedClient()
    {
        c.events.onConnected = [this](int code, const std::string& d) {
            events.push_back("connected " + std::to_string(code) + " " + d);
        };
        c.events.onStatus = [this](const std::string& v, int code, const std::string& d) {
            events.push_back("status " + v + " " + std::to_string(code) + " " + d);
        };
        c.events.onDisconnected = [this](int, const std::string&) { events.push_back("disconnected"); };
        c.events.onError = [this](int, const std::string& d) { events.push_back("error " + d); };
        c.events.pump = [this] {
            ++pumps;
            return true;
        };
    }
    // The message of the HttpError the GET throws ("" when it succeeds).
    std::string failure(const std::string& url, const HttpClient::Login& login = {})
    {
        try {
            c.Get(url, login);
        } catch (const HttpError& e) {
            return e.what();
        }
        return {};
    }
};

TEST(HttpClient, GetDeliversItsEventsAndKeepsTheReply)
{
    HttpRecorder server;
    RecordedClient r;
    r.c.OtherHeaders = {"X-Station: KDEMO1"};
    r.c.Get(server.url("/update?ID=KDEMO1&tempf=55.2"), {"station", "secret"});
    EXPECT_EQ(r.events, (std::vector<std::string>{"connected 0 OK", "status 1.1 200 OK", "disconnected"}));
    EXPECT_EQ(r.c.StatusCode, 200);
    EXPECT_EQ(r.c.TransferredData, "success\n");
    EXPECT_GT(r.pumps, 0) << "the loop is pumped while the request waits";

    // A request started while one waits (by a handler the pump runs) is refused; the first
    // one goes on undisturbed.
    std::string nested;
    r.c.events.pump = [&] {
        if (nested.empty())
            nested = r.failure(server.url("/nested"));
        return true;
    };
    r.events.clear();
    r.c.Get(server.url("/outer"));
    EXPECT_EQ(nested, "The client is busy with another request");
    std::erase(r.events, "error " + nested);
    EXPECT_EQ(r.events, (std::vector<std::string>{"connected 0 OK", "status 1.1 200 OK", "disconnected"}));

    // Headers go out until they are reset; credentials only with the request they were given to.
    r.c.ResetHeaders();
    r.c.Get(server.url("/again"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/update?ID=KDEMO1&tempf=55.2");
    EXPECT_EQ(requests[0].header("X-Station"), "KDEMO1");
    EXPECT_EQ(requests[0].header("Authorization"), "Basic c3RhdGlvbjpzZWNyZXQ=");
    EXPECT_EQ(requests[1].target, "/outer");
    EXPECT_EQ(requests[1].header("X-Station"), "KDEMO1");
    EXPECT_EQ(requests[1].header("Authorization"), "");
    EXPECT_EQ(requests[2].header("X-Station"), "");
    EXPECT_EQ(requests[2].header("Authorization"), "");
}

// A download into a file is complete, with its progress, and an ordinary file.
TEST(HttpClient, DownloadsArriveWhole)
{
    HttpRecorder server({"--big", "/big", "200000"});
    RecordedClient r;
    TempDir dir;
    int64_t lastBytes = 0, lastTotal = 0;
    r.c.events.onTransfer = [&](int64_t bytes, int64_t total) {
        lastBytes = bytes;
        lastTotal = total;
    };
    // What a run killed half-way left beside the file goes; what is not of that kind, or is
    // newer than this run (another run's, which is writing it), stays.
    const std::string left = dir.file("big.txt.partAb12Cd"), fresh = dir.file("big.txt.partZz99zz");
    for (const std::string& f : {left, fresh, dir.file("big.txt.part"), dir.file("other.txt.partAb12Cd")})
        writeBytes(f, "part");
    fs::last_write_time(left, fs::file_time_type::clock::now() - std::chrono::hours(1));
    r.c.LocalFile = dir.file("big.txt");
    r.c.Get(server.url("/big"));
    EXPECT_EQ(readBytes(dir.file("big.txt")), std::string(200000, 'x'));
    EXPECT_FALSE(fs::exists(left));
    for (const std::string& f : {fresh, dir.file("big.txt.part"), dir.file("other.txt.partAb12Cd")})
        EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_TRUE(r.c.TransferredData.empty());
    EXPECT_EQ(lastBytes, 200000);
    EXPECT_EQ(lastTotal, 200000);
    EXPECT_EQ((fs::status(dir.file("big.txt")).permissions() & fs::perms::others_read), fs::perms::others_read)
        << "a download is an ordinary file";
}

// The file system refuses more than a few bytes of this process's files for as long as it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN); // a write past it fails with EFBIG instead
        rlimit lower = saved_;
        lower.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = nullptr;
};

// Replies have bounds: a reply in memory its TransferredDataLimit, a download the download
// limit of the environment, every request its time limit (redirects included), however
// steadily the server sends. A download that fails for any reason (those bounds, an error
// status, a success without a body, a disk that takes no more) leaves the file it would
// replace as it was, and nothing beside it.
TEST(HttpClient, RepliesAreBoundedAndFailedDownloadsKeepTheOldFile)
{
    TempDir root;
    writeBytes(root.file("empty.txt"), "");
    writeBytes(root.file("good.txt"), std::string(300000, 'g'));
    HttpRecorder server({"--fail", "/broken", "--big", "/big", "2000000", "--endless", "/endless", "--drip", "/drip",
                         "--status", "/nothing", "204", "--slow-redirect", "/via", "/next", "0.6", "--slow-redirect",
                         "/next", "/good.txt", "0.6", "--status-big", "/gone", "404", "200000", "--root", root.path});
    ScopedEnv limit("SKPUSH_DOWNLOAD_LIMIT_MB", "1");
    const std::string tooLarge = "The download is larger than the limit of 1 MB (SKPUSH_DOWNLOAD_LIMIT_MB): stopped";
    const std::string tooLong = "The reply is longer than 65536 bytes, more than a reply of its kind holds: stopped";
    const std::string timedOut = "Timed out: the request took longer than 1 seconds in all";
    struct Case {
        const char* path;
        bool toFile;
        std::string message;
        rlim_t fileSizeLimit = 0; // 0: none
    } cases[] = {
        {"/broken", true, "500 Internal Server Error"},
        {"/big", true, tooLarge},         // its size announced
        {"/endless", true, tooLarge},     // no size announced
        {"/big", false, tooLong},
        {"/endless", false, tooLong},
        {"/drip", false, timedOut},
        {"/via", true, timedOut},         // the limit holds for all hops together, each within it
        {"/nothing", true, "204 No Content: the reply brought no file"},
        {"/gone", false, "404 Not Found"},  // an error page past the limit: its status counts
        {"/empty.txt", true, "200 OK: the reply brought no file"},
        {"/good.txt", true, "Cannot write {file}: File too large", 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.toFile ? " to a file" : " in memory"));
        TempDir dir;
        writeBytes(dir.file("data.txt"), "the old data");
        RecordedClient r;
        r.c.TimeLimit = 1;
        if (c.toFile)
            r.c.LocalFile = dir.file("data.txt");
        std::string message;
        {
            std::optional<FileSizeLimit> full;
            if (c.fileSizeLimit)
                full.emplace(c.fileSizeLimit);
            message = r.failure(server.url(c.path));
        }
        EXPECT_EQ(message, c.fileSizeLimit ? "Cannot write " + dir.file("data.txt") + ": File too large" : c.message);
        EXPECT_EQ(r.events.back(), "error " + message);
        EXPECT_EQ(readBytes(dir.file("data.txt")), "the old data");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
        EXPECT_LE(r.c.TransferredData.size(), r.c.TransferredDataLimit);
    }
}

TEST(HttpClient, FailuresHaveClearTextsWithoutSecrets)
{
    const std::string refused = std::to_string(closedPort());
    HttpRecorder server({"--fail", "/broken", "--redirect", "/away", "http://127.0.0.1:" + refused + "/x"});
    struct Case {
        std::string url;
        std::string message; // the start of the error's text
    } cases[] = {
        {server.url("/broken?PASSWORD=secret"), "500 Internal Server Error"},
        {"http://127.0.0.1:" + refused + "/x", "Failed to connect to 127.0.0.1 port " + refused},
        {"http://station:secret@nosuch.invalid/x?PASSWORD=secret", "Could not resolve host: nosuch.invalid"},
        {"ftp://127.0.0.1/file.txt", "Not an http or https URL: ftp://127.0.0.1/file.txt"},
        {"file:///etc/passwd", "Not an http or https URL"},
        {"http://127.0.0.1:" + refused + "/a\r\nX-Injected: 1", "Not a valid URL"},
        {"", "Not a valid URL"},
        // A redirect to a server that is not there: no reply at all, not the redirect's.
        {server.url("/away"), "Failed to connect to 127.0.0.1 port " + refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        RecordedClient r;
        const std::string message = r.failure(c.url);
        EXPECT_EQ(message.substr(0, c.message.size()), c.message);
        EXPECT_EQ(message.find("secret"), std::string::npos);
        EXPECT_EQ(r.events.back(), "error " + message);
        if (c.message.rfind("Failed to connect", 0) == 0)
            EXPECT_EQ(r.c.StatusCode, 0);
    }

    RecordedClient r;
    r.c.OtherHeaders = {"X-Station: 1\r\nX-Injected: 1"};
    EXPECT_EQ(r.failure(server.url("/ok")).rfind("A request header holds a line break", 0), 0u);
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/broken?PASSWORD=secret", "/away"}));
}

// The URL's own port wins; a URL without one goes to URLPort, or to its scheme's port.
TEST(HttpClient, PortOfTheRequest)
{
    HttpRecorder server;
    const int refused = closedPort();
    RecordedClient r;
    r.c.URLPort = server.port();
    // The request names the port it went to, and never a log-in.
    r.c.Get("http://station:secret@127.0.0.1/no-port?a=1");
    EXPECT_EQ(r.c.RequestURL, server.url("/no-port?a=1"));
    EXPECT_EQ(r.c.ReplyURL, r.c.RequestURL);
    r.c.URLPort = refused;
    r.c.Get(server.url("/own-port"));
    EXPECT_EQ(r.c.RequestURL, server.url("/own-port"));
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/no-port?a=1", "/own-port"}));
    r.c.URLPort = 0;
    EXPECT_EQ(r.failure("https://127.0.0.1/x").rfind("Failed to connect to 127.0.0.1 port 443", 0), 0u);
    r.c.URLPort = 70000;
    EXPECT_EQ(r.failure("http://127.0.0.1/x"), "Not a valid port: 70000");
}

// HTTPS with a self-signed certificate, directly and through the proxy (a CONNECT tunnel);
// plain HTTP through the proxy; redirects are followed.
TEST(HttpClient, HttpsProxyAndRedirects)
{
    HttpRecorder tls({"--tls"});
    HttpRecorder plain({"--redirect", "/old", "/new"});
    TestServer proxy = TestServer::proxy();
    TempDir folder;
    RecordedClient r;
    r.c.trust = Trust(folder.path);
    std::vector<std::string> tlsLines;
    r.c.events.onSSLStatus = [&](const std::string& line) { tlsLines.push_back(line); };
    // The test server's certificate is self-signed: pinned on first use.
    r.c.Get(tls.url("/secure?x=1"));
    EXPECT_EQ(r.c.TransferredData, "success\n");
    ASSERT_EQ(tlsLines.size(), 1u);
    EXPECT_NE(tlsLines[0].find("pinned"), std::string::npos) << tlsLines[0];

    r.c.ProxyServer = "127.0.0.1";
    r.c.ProxyPort = proxy.port();
    r.c.Get(tls.url("/tunnelled"));
    r.c.Get(plain.url("/old"));
    EXPECT_EQ(tls.targets(), (std::vector<std::string>{"/secure?x=1", "/tunnelled"}));
    const auto requests = plain.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/new");
    for (const auto& q : requests)
        EXPECT_NE(q.header("Via").find("skpush-test-proxy"), std::string::npos) << q.target;

    // A proxy that is not there fails the request: it is in the path.
    r.c.ProxyPort = closedPort();
    EXPECT_FALSE(r.failure(tls.url("/nothing")).empty());
    EXPECT_EQ(tls.targets().size(), 2u);

    // Another certificate for the same server is refused in the handshake: the request, and
    // the password in its URL, never reach the server. (A new client: the first one would
    // resume its TLS session with the server it knows.)
    RecordedClient fresh;
    fresh.c.trust = Trust(folder.path);
    std::string otherPin = "AB";
    for (int i = 1; i < 32; ++i)
        otherPin += ":AB";
    writeBytes(folder.file(Trust::kPinFileName), "127.0.0.1 " + std::to_string(tls.port()) + " " + otherPin + "\n");
    const std::string refusal = fresh.failure(tls.url("/secret?PASSWORD=hunter2"));
    EXPECT_EQ(refusal.rfind("Certificate of 127.0.0.1 port " + std::to_string(tls.port()) + " refused", 0), 0u)
        << refusal;
    EXPECT_EQ(tls.targets().size(), 2u);
}

// Each hop of a redirect is a request of its own: an https hop's certificate goes through the
// trust under that hop's host and port (pinned there on first use, refused there when it
// changed), credentials go only to hops of their own scheme, host and port, and redirects
// end after five hops and at schemes other than http and https.
TEST(HttpClient, RedirectsAreFollowedHopByHop)
{
    HttpRecorder tls({"--tls"});
    TempDir folder;
    const std::string pins = folder.file(Trust::kPinFileName);
    HttpRecorder plain({"--redirect", "/to-tls", tls.url("/secure?x=1"), "--redirect", "/same", "/landing",
                        "--redirect", "/loop", "/loop", "--redirect", "/ftp", "ftp://127.0.0.1/x"});
    const std::string T = std::to_string(tls.port()), P = std::to_string(plain.port());
    const std::string basic = "Basic c3RhdGlvbjpzZWNyZXQ=";

    // The credentials given, or a log-in in the URL: both stay with their own server.
    for (bool inUrl : {false, true}) {
        SCOPED_TRACE(inUrl ? "log-in in the URL" : "log-in given");
        const size_t plainBefore = plain.requests().size(), tlsBefore = tls.requests().size();
        RecordedClient r;
        r.c.trust = Trust(folder.path);
        std::vector<std::string> tlsLines;
        r.c.events.onSSLStatus = [&](const std::string& line) { tlsLines.push_back(line); };
        const HttpClient::Login login = inUrl ? HttpClient::Login{} : HttpClient::Login{"station", "secret"};
        auto url = [&](const std::string& path) {
            return inUrl ? "http://station:secret@127.0.0.1:" + P + path : plain.url(path);
        };
        r.c.Get(url("/to-tls"), login);
        EXPECT_EQ(r.c.TransferredData, "success\n");
        EXPECT_EQ(r.c.RequestURL, plain.url("/to-tls"));
        EXPECT_EQ(r.c.ReplyURL, tls.url("/secure?x=1"));
        // The test server's certificate is self-signed: pinned under its own port, once
        // (the pin file below).
        EXPECT_EQ(tlsLines.size(), inUrl ? 0u : 1u);
        r.c.Get(url("/same"), login);
        const auto p = plain.requests();
        const auto t = tls.requests();
        ASSERT_EQ(p.size(), plainBefore + 3);
        ASSERT_EQ(t.size(), tlsBefore + 1);
        EXPECT_EQ(p[plainBefore].header("Authorization"), basic);
        EXPECT_EQ(t[tlsBefore].header("Authorization"), "") << "no credentials for another server";
        EXPECT_EQ(p[plainBefore + 1].target, "/same");
        EXPECT_EQ(p[plainBefore + 2].target, "/landing");
        EXPECT_EQ(p[plainBefore + 2].header("Authorization"), basic) << "the same server has them";
    }
    const auto pinLines = recordedLines(pins);
    ASSERT_EQ(pinLines.size(), 2u);
    EXPECT_EQ(pinLines[1].rfind("127.0.0.1 " + T + " ", 0), 0u) << pinLines[1];

    // Another certificate pinned for the https hop: refused there, before its request.
    std::string otherPin = "AB";
    for (int i = 1; i < 32; ++i)
        otherPin += ":AB";
    writeBytes(pins, "127.0.0.1 " + T + " " + otherPin + "\n");
    const size_t tlsSeen = tls.requests().size();
    RecordedClient fresh;
    fresh.c.trust = Trust(folder.path);
    EXPECT_EQ(fresh.failure(plain.url("/to-tls")).rfind("Certificate of 127.0.0.1 port " + T + " refused", 0), 0u);
    EXPECT_EQ(tls.requests().size(), tlsSeen);

    RecordedClient r;
    const size_t loopsBefore = plain.requests().size();
    EXPECT_EQ(r.failure(plain.url("/loop")), "Too many redirects: more than 5");
    EXPECT_EQ(plain.requests().size(), loopsBefore + 6);
    EXPECT_EQ(r.failure(plain.url("/ftp")), "Redirect not followed: Not an http or https URL: ftp://127.0.0.1/x");
}

TEST(HttpClient, SilentServerTimesOutAndTheRunCanStopARequest)
{
    HttpRecorder server({"--stall", "/stall"});
    RecordedClient r;
    r.c.Timeout = 1;
    EXPECT_EQ(r.failure(server.url("/stall")), "Timed out: the server did not answer within 1 seconds");

    r.c.Timeout = 30;
    r.c.events.pump = [] { return false; };
    EXPECT_EQ(r.failure(server.url("/stall")), "Transfer stopped: the run is closing");
}

TEST(HttpClient, MasksTheSecretsOfUrls)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://h/w.php?ID=K1&PASSWORD=abc&tempf=5", "http://h/w.php?ID=K1&PASSWORD=****&tempf=5"},
        {"https://user:pa:ss@h:8080/x", "https://user:****@h:8080/x"},
        {"http://user@h/x?pass=1;key=2#f", "http://user@h/x?pass=****;key=****#f"},
        {"http://h/x?apikey=1&siteAuthenticationKey=2&pw=3&monkeys=4",
         "http://h/x?apikey=****&siteAuthenticationKey=****&pw=****&monkeys=4"},
        {"logged http://h/?password=a and ftp://u:p@h/", "logged http://h/?password=**** and ftp://u:****@h/"},
        {"http://h/x?ID=K1&PASSWORD=", "http://h/x?ID=K1&PASSWORD=****"},
        {"no URL here: PASSWORD=abc", "no URL here: PASSWORD=abc"},
        {"http://h/a@b?x=1", "http://h/a@b?x=1"},
        // AWEKAS: the password is the second field of "val".
        {"http://h/e.php?val=station;5f4dcc3b5aa765d61d8327deb882cf99;13.06.2026;10:14;21.5&x=1",
         "http://h/e.php?val=station;****;13.06.2026;10:14;21.5&x=1"},
        {"http://h/e.php?VAL=station;;13.06.2026", "http://h/e.php?VAL=station;****;13.06.2026"},
        {"http://h/e.php?val=station;pw", "http://h/e.php?val=station;****"},
        {"http://h/e.php?val=station&interval=5;6", "http://h/e.php?val=station&interval=5;6"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(maskUrlSecrets(c.in), c.out) << c.in;
}

// The server of a URL, as the run's record names it: never a log-in, the scheme's port when
// the URL names none; and its host.
TEST(HttpClient, TheServerOfAUrl)
{
    struct Case {
        const char* in;
        const char* server;
        const char* host;
    } cases[] = {
        {"http://wx.example/up?PASSWORD=x", "http://wx.example:80", "wx.example"},
        {"HTTPS://user:pa@ss@WX.example:8443/a@b", "https://WX.example:8443", "wx.example"},
        {"https://[::1]/x", "https://[::1]:443", "[::1]"},
        {"http://[::1]:8080?x=1", "http://[::1]:8080", "[::1]"},
        {"ftp://h#f", "ftp://h", "h"},
        {"no URL", "", ""},
        {"http:///path", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(urlServer(c.in), c.server) << c.in;
        EXPECT_EQ(urlHost(c.in), c.host) << c.in;
    }
}

} // namespace
} // namespace skpush::test
