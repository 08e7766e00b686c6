#include "platform/httpclient.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace skpush {

namespace {

const char* const kUserAgent = "skpush";
const long kMaxRedirects = 5;
// A reason phrase of a status line is the server's free text: it is kept short and plain.
const size_t kMaxReason = 120;
// A header handed on: its name and its value, kept short and plain.
const size_t kMaxHeaderName = 64;
const size_t kMaxHeaderValue = 200;

bool startsWithNoCase(const std::string& s, const char* prefix)
{
    const size_t n = std::strlen(prefix);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool endsWith(const std::string& s, const std::string& suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string plainText(const std::string& s, size_t max)
{
    std::string out;
    for (char c : s) {
        if (out.size() >= max)
            break;
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7f)
            out += c;
    }
    return out;
}

struct UrlHandle {
    CURLU* u = curl_url();
    ~UrlHandle() { curl_url_cleanup(u); }
    // A part of the URL, or "" when it has none.
    std::string part(CURLUPart which) const
    {
        char* p = nullptr;
        if (curl_url_get(u, which, &p, 0) != CURLUE_OK || !p)
            return {};
        std::string s = p;
        curl_free(p);
        return s;
    }
};

// Parameter names whose values are passwords or keys.
bool secretName(const std::string& name)
{
    const std::string n = lower(name);
    for (const char* exact : {"pass", "pw", "pwd", "passwd", "passcode"})
        if (n == exact)
            return true;
    for (const char* end : {"password", "key", "token", "secret"})
        if (endsWith(n, end))
            return true;
    return false;
}

bool endOfValue(char c) { return c == '&' || c == ';' || c == '#' || std::isspace(static_cast<unsigned char>(c)); }

} // namespace

std::string urlServer(const std::string& url)
{
    const size_t sep = url.find("://");
    if (sep == std::string::npos || sep == 0)
        return {};
    const std::string scheme = lower(url.substr(0, sep));
    size_t end = url.find_first_of("/?#", sep + 3);
    std::string authority = url.substr(sep + 3, end == std::string::npos ? std::string::npos : end - sep - 3);
    if (const size_t at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    // host, host:port, [v6] or [v6]:port
    const size_t close = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    const bool hasPort = colon != std::string::npos && (close == std::string::npos || colon > close);
    const std::string host = hasPort ? authority.substr(0, colon) : authority;
    if (host.empty() || host.find_first_of(" \t\r\n") != std::string::npos)
        return {};
    if (hasPort)
        return scheme + "://" + host + authority.substr(colon);
    const char* port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
    return scheme + "://" + host + port;
}

std::string maskUrlSecrets(const std::string& text)
{
    std::string s = text;
    // The password of a user-info part: scheme://user:password@host
    for (size_t at = s.find("://"); at != std::string::npos; at = s.find("://", at + 3)) {
        const size_t start = at + 3;
        size_t end = start;
        while (end < s.size() && s[end] != '/' && s[end] != '?' && s[end] != '#' &&
               !std::isspace(static_cast<unsigned char>(s[end])))
            ++end;
        const size_t atSign = s.rfind('@', end == 0 ? 0 : end - 1);
        if (atSign == std::string::npos || atSign < start)
            continue;
        const size_t colon = s.find(':', start);
        if (colon != std::string::npos && colon < atSign)
            s.replace(colon + 1, atSign - colon - 1, "****");
    }
    // Parameters that carry passwords or keys: ?PASSWORD=...&
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '?' && s[i] != '&' && s[i] != ';')
            continue;
        const size_t nameStart = i + 1;
        size_t eq = nameStart;
        while (eq < s.size() && s[eq] != '=' && !endOfValue(s[eq]) && s[eq] != '?')
            ++eq;
        if (eq >= s.size() || s[eq] != '=' || eq == nameStart || !secretName(s.substr(nameStart, eq - nameStart)))
            continue;
        size_t valueEnd = eq + 1;
        while (valueEnd < s.size() && !endOfValue(s[valueEnd]))
            ++valueEnd;
        s.replace(eq + 1, valueEnd - eq - 1, "****");
        i = eq;
    }
    return s;
}

HttpClient::HttpClient() : session_(curlEvents_)
{
    curlEvents_.onPITrail = [this](bool outgoing, const std::string& line) { onTrail(outgoing, line); };
    curlEvents_.onConnectionStatus = [this](const std::string&) {
        connected_ = true;
        if (events.onConnected)
            events.onConnected(0, "OK");
    };
    curlEvents_.onTransfer = [this](int64_t bytes, const std::string&) {
        if (events.onTransfer)
            events.onTransfer(bytes, contentLength_);
    };
    curlEvents_.pump = [this] { return events.pump ? events.pump() : true; };
}

HttpClient::~HttpClient() { curl_slist_free_all(headers_); }

void HttpClient::ResetHeaders()
{
    OtherHeaders.clear();
    User.clear();
    Password.clear();
}

void HttpClient::fail(int code, const std::string& message, const std::string& advice)
{
    if (events.onError)
        events.onError(code, message);
    throw HttpError(message, advice);
}

HttpClient::Target HttpClient::target() const
{
    // Blanks are the only characters a stored URL may hold that a request line cannot.
    std::string url;
    for (char c : URL)
        url += c == ' ' ? std::string("%20") : std::string(1, c);
    UrlHandle u;
    Target t;
    if (!u.u || curl_url_set(u.u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK)
        throw HttpError("Not a valid URL: " + maskUrlSecrets(plainText(URL, 200)));
    t.scheme = lower(u.part(CURLUPART_SCHEME));
    if (t.scheme != "http" && t.scheme != "https")
        throw HttpError("Not an http or https URL: " + maskUrlSecrets(plainText(URL, 200)));
    t.host = u.part(CURLUPART_HOST);
    const std::string own = u.part(CURLUPART_PORT);
    if (!own.empty()) {
        t.port = std::stol(own);
    } else {
        if (URLPort < 0 || URLPort > 65535)
            throw HttpError("Not a valid port: " + std::to_string(URLPort));
        t.port = URLPort > 0 ? URLPort : (t.scheme == "https" ? 443 : 80);
        curl_url_set(u.u, CURLUPART_PORT, std::to_string(t.port).c_str(), 0);
    }
    t.url = u.part(CURLUPART_URL);
    return t;
}

void HttpClient::configure(CURL* h, const Target& t)
{
    // Silence is what times a request out (the session's idle limit), not its length.
    const long seconds = static_cast<long>(Timeout > 0 ? Timeout : 30);
    session_.setIdleLimit(seconds);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, seconds);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Every request has a connection of its own: connected, reply, complete.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    // The proxy is the one the settings name, or none: the environment's is not used.
    curl_easy_setopt(h, CURLOPT_PROXY, ProxyServer.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    curl_easy_setopt(h, CURLOPT_PROXYPORT, static_cast<long>(ProxyPort));
    if (User.empty()) {
        curl_easy_setopt(h, CURLOPT_USERNAME, nullptr);
        curl_easy_setopt(h, CURLOPT_PASSWORD, nullptr);
    } else {
        curl_easy_setopt(h, CURLOPT_USERNAME, User.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, Password.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
    configureTls(h, t);
}

// The TLS of an https request (TLS 1.2 or newer): the server's certificate is verified or
// pinned in the handshake, so a refused one never sees the request (and the password a URL
// may carry). The proxy is spoken to in plain HTTP.
void HttpClient::configureTls(CURL* h, const Target& t)
{
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (t.scheme == "https")
        trust.configure(h, tlscheck_);
}

void HttpClient::onTrail(bool outgoing, const std::string& line)
{
    if (outgoing)
        return;
    if (line.rfind("HTTP/", 0) == 0) {
        // "HTTP/1.1 200 OK"
        const size_t sp = line.find(' ');
        const std::string version = line.substr(5, sp == std::string::npos ? std::string::npos : sp - 5);
        int code = 0;
        std::string reason;
        if (sp != std::string::npos) {
            size_t i = sp + 1;
            while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) && code < 1000)
                code = code * 10 + (line[i++] - '0');
            if (i < line.size() && line[i] == ' ')
                reason = plainText(line.substr(i + 1), kMaxReason);
        }
        StatusCode = code;
        reason_ = reason.empty() ? std::to_string(code) : reason;
        contentLength_ = -1;
        if (events.onStatus)
            events.onStatus(plainText(version, 10), code, reason_);
    } else {
        if (startsWithNoCase(line, "content-length:")) {
            char* end = nullptr;
            const long long n = std::strtoll(line.c_str() + 15, &end, 10);
            contentLength_ = n >= 0 ? n : -1;
        }
        const size_t colon = line.find(':');
        if (events.onHeader && colon != std::string::npos && colon > 0 && colon <= kMaxHeaderName &&
            line.find_first_of(" \t") > colon) {
            size_t v = colon + 1;
            while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
                ++v;
            events.onHeader(plainText(line.substr(0, colon), kMaxHeaderName), plainText(line.substr(v), kMaxHeaderValue));
        }
    }
}

void HttpClient::Get(const std::string& url)
{
    // A request started from inside another one (a handler run while this one waits).
    if (session_.busy())
        fail(0, "The client is busy with another request");
    URL = url;
    TransferredData.clear();
    StatusCode = 0;
    connected_ = false;
    contentLength_ = -1;
    reason_.clear();

    Target t;
    try {
        t = target();
    } catch (const HttpError& e) {
        fail(0, e.what());
    }
    if (ProxyPort < 0 || ProxyPort > 65535)
        fail(0, "Not a valid port: " + std::to_string(ProxyPort));
    curl_slist_free_all(headers_);
    headers_ = nullptr;
    for (const auto& hdr : OtherHeaders) {
        if (hdr.find_first_of("\r\n") != std::string::npos)
            fail(0, "A request header holds a line break: " + plainText(hdr, 80));
        if (!hdr.empty())
            headers_ = curl_slist_append(headers_, hdr.c_str());
    }
    tlscheck_.reset(t.host, static_cast<uint16_t>(t.port));
    tlscheck_.log = events.onSSLStatus;
    session_.setConfigure([this, &t](CURL* h) { configure(h, t); });

    CurlSession::Request r;
    r.url = t.url;
    r.fresh = true;
    std::string temp;
    FILE* out = nullptr;
    if (!LocalFile.empty()) {
        temp = LocalFile + ".partXXXXXX";
        const int fd = ::mkstemp(temp.data());
        if (fd < 0 || !(out = ::fdopen(fd, "wb"))) {
            const std::string why = std::strerror(errno);
            if (fd >= 0)
                ::close(fd);
            fail(0, "Cannot write " + LocalFile + ": " + why);
        }
        // mkstemp makes the file for its owner only; a download is an ordinary file.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
        r.download = out;
    } else {
        r.body = &TransferredData;
        r.bodyLimit = TransferredDataLimit;
    }
    const CURLcode rc = session_.perform(r);
    session_.setConfigure({});
    bool written = true;
    if (out)
        written = std::fclose(out) == 0;
    auto dropTemp = [&] {
        if (!temp.empty())
            std::remove(temp.c_str());
    };
    if (connected_ && events.onDisconnected)
        events.onDisconnected(0, "OK");
    if (rc != CURLE_OK) {
        dropTemp();
        // A certificate refused in the handshake is the cause: the refusal says why, and how
        // to accept the certificate.
        if (tlscheck_.refused())
            fail(static_cast<int>(rc), tlscheck_.refusal(), tlscheck_.advice());
        fail(static_cast<int>(rc), maskUrlSecrets(session_.errorText(rc)));
    }
    if (StatusCode >= 400) {
        dropTemp();
        fail(StatusCode, std::to_string(StatusCode) + " " + reason_);
    }
    // A file is replaced only by the body of a success (a redirect the client did not follow,
    // "304 Not Modified" and the like carry no file).
    if (!temp.empty() && (StatusCode < 200 || StatusCode > 299)) {
        dropTemp();
        fail(StatusCode, std::to_string(StatusCode) + " " + reason_);
    }
    if (!temp.empty() && (!written || std::rename(temp.c_str(), LocalFile.c_str()) != 0)) {
        const std::string why = std::strerror(errno);
        dropTemp();
        fail(0, "Cannot write " + LocalFile + ": " + why);
    }
}

} // namespace skpush
