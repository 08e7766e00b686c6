#include "platform/httpclient.h"

#include "platform/files.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace skpush {

namespace {

const char* const kUserAgent = "skpush";
const int kMaxRedirects = 5;
// The bounds of a request's whole length, in seconds, when it has no time limit of its own:
// twice its idle time-out, within these (a reply in memory is short; a download may be
// large, and still must leave the run the rest of its minutes).
const std::pair<int64_t, int64_t> kReplyTimeLimit{20, 60};
const std::pair<int64_t, int64_t> kDownloadTimeLimit{60, 120};
const int64_t kMaxTimeLimit = 3600;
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
    std::string part(CURLUPart which, unsigned flags = 0) const
    {
        char* p = nullptr;
        if (curl_url_get(u, which, &p, flags) != CURLUE_OK || !p)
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

// Parameters whose value is a list of fields with a password in one of them: AWEKAS's
// "val=user;password;date;time;..." (the password as its MD5 sum, which logs on as well).
struct SecretField {
    const char* name;
    char separator;
    size_t index; // from 0
};
const SecretField kSecretFields[] = {{"val", ';', 1}};

const SecretField* secretField(const std::string& name)
{
    const std::string n = lower(name);
    for (const SecretField& f : kSecretFields)
        if (n == f.name)
            return &f;
    return nullptr;
}

// The statuses whose Location is followed.
bool redirectStatus(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

bool endOfValue(char c) { return c == '&' || c == ';' || c == '#' || std::isspace(static_cast<unsigned char>(c)); }

struct UrlParts {
    std::string scheme, host, port; // the port with its colon, or ""
};

// The scheme, host and port of a URL, read as they stand (no log-in); none when the text is
// no URL with a host.
std::optional<UrlParts> urlParts(const std::string& url)
{
    const size_t sep = url.find("://");
    if (sep == std::string::npos || sep == 0)
        return std::nullopt;
    UrlParts p;
    p.scheme = lower(url.substr(0, sep));
    size_t end = url.find_first_of("/?#", sep + 3);
    std::string authority = url.substr(sep + 3, end == std::string::npos ? std::string::npos : end - sep - 3);
    if (const size_t at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    // host, host:port, [v6] or [v6]:port
    const size_t close = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    const bool hasPort = colon != std::string::npos && (close == std::string::npos || colon > close);
    p.host = hasPort ? authority.substr(0, colon) : authority;
    if (p.host.empty() || p.host.find_first_of(" \t\r\n") != std::string::npos)
        return std::nullopt;
    p.port = hasPort ? authority.substr(colon) : std::string();
    return p;
}

} // namespace

std::string urlServer(const std::string& url)
{
    const std::optional<UrlParts> p = urlParts(url);
    if (!p)
        return {};
    if (!p->port.empty())
        return p->scheme + "://" + p->host + p->port;
    const char* port = p->scheme == "https" ? ":443" : p->scheme == "http" ? ":80" : "";
    return p->scheme + "://" + p->host + port;
}

std::string urlHost(const std::string& url)
{
    const std::optional<UrlParts> p = urlParts(url);
    return p ? lower(p->host) : std::string();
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
    // Parameters that carry passwords or keys (?PASSWORD=...&), and lists with a password at
    // a place of their own (?val=user;password;...&).
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '?' && s[i] != '&' && s[i] != ';')
            continue;
        const size_t nameStart = i + 1;
        size_t eq = nameStart;
        while (eq < s.size() && s[eq] != '=' && !endOfValue(s[eq]) && s[eq] != '?')
            ++eq;
        if (eq >= s.size() || s[eq] != '=' || eq == nameStart)
            continue;
        const std::string name = s.substr(nameStart, eq - nameStart);
        size_t valueStart = eq + 1;
        size_t valueEnd = valueStart;
        if (const SecretField* field = secretField(name)) {
            // The list runs to the end of the parameter; its fields stand between separators.
            size_t listEnd = valueStart;
            while (listEnd < s.size() && s[listEnd] != '&' && s[listEnd] != '#' &&
                   !std::isspace(static_cast<unsigned char>(s[listEnd])))
                ++listEnd;
            for (size_t n = 0; n < field->index && valueStart < listEnd; ++n) {
                const size_t sep = s.find(field->separator, valueStart);
                valueStart = sep == std::string::npos || sep >= listEnd ? listEnd : sep + 1;
            }
            if (valueStart >= listEnd && s[valueStart - 1] != field->separator)
                continue; // the list has no such field
            valueEnd = std::min(s.find(field->separator, valueStart), listEnd);
        } else if (secretName(name)) {
            while (valueEnd < s.size() && !endOfValue(s[valueEnd]))
                ++valueEnd;
        } else {
            continue;
        }
        s.replace(valueStart, valueEnd - valueStart, "****");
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

void HttpClient::ResetHeaders() { OtherHeaders.clear(); }

void HttpClient::fail(int code, const std::string& message, const std::string& advice, ClientError::Cause cause)
{
    if (events.onError)
        events.onError(code, message);
    throw HttpError(message, advice, cause);
}

void HttpClient::failed(CURLcode rc, const std::string& message)
{
    // A certificate refused in the handshake is the cause: the refusal says why, and how to
    // accept the certificate.
    if (tlscheck_.refused())
        fail(static_cast<int>(rc), tlscheck_.refusal(), tlscheck_.advice(), ClientError::Cause::Untrusted);
    fail(static_cast<int>(rc), message, {}, session_.failureCause(rc));
}

HttpClient::Target HttpClient::target(const std::string& given, int32_t port)
{
    // Blanks are the only characters a stored URL may hold that a request line cannot.
    std::string url;
    for (char c : given)
        url += c == ' ' ? std::string("%20") : std::string(1, c);
    UrlHandle u;
    Target t;
    if (!u.u || curl_url_set(u.u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK)
        throw HttpError("Not a valid URL: " + maskUrlSecrets(plainText(given, 200)));
    t.scheme = lower(u.part(CURLUPART_SCHEME));
    if (t.scheme != "http" && t.scheme != "https")
        throw HttpError("Not an http or https URL: " + maskUrlSecrets(plainText(given, 200)));
    t.host = u.part(CURLUPART_HOST);
    const std::string own = u.part(CURLUPART_PORT);
    if (!own.empty()) {
        t.port = std::stol(own);
    } else {
        if (port < 0 || port > 65535)
            throw HttpError("Not a valid port: " + std::to_string(port));
        t.port = port > 0 ? port : (t.scheme == "https" ? 443 : 80);
        curl_url_set(u.u, CURLUPART_PORT, std::to_string(t.port).c_str(), 0);
    }
    // A log-in in the URL becomes the request's credentials, which the request decides whom
    // to send to.
    t.login.user = u.part(CURLUPART_USER, CURLU_URLDECODE);
    t.login.password = u.part(CURLUPART_PASSWORD, CURLU_URLDECODE);
    curl_url_set(u.u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u.u, CURLUPART_PASSWORD, nullptr, 0);
    t.url = u.part(CURLUPART_URL);
    return t;
}

bool HttpClient::sameOrigin(const Target& a, const Target& b)
{
    return a.scheme == b.scheme && lower(a.host) == lower(b.host) && a.port == b.port;
}

int64_t HttpClient::timeLimit() const
{
    if (TimeLimit > 0)
        return TimeLimit;
    const int64_t twice = 2 * std::min<int64_t>(Timeout > 0 ? Timeout : 30, kMaxTimeLimit);
    return LocalFile.empty() ? std::clamp(twice, kReplyTimeLimit.first, kReplyTimeLimit.second)
                             : std::clamp(twice, kDownloadTimeLimit.first, kDownloadTimeLimit.second);
}

void HttpClient::configure(CURL* h, const Target& t, const Login* login)
{
    // Silence times a request out (the session's idle limit); its deadline bounds its length.
    const long seconds = static_cast<long>(Timeout > 0 ? Timeout : 30);
    session_.setIdleLimit(seconds);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, seconds);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by Get, one request a hop.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Every request has a connection of its own: connected, reply, complete.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    // The proxy is the one the settings name, or none: the environment's is not used.
    curl_easy_setopt(h, CURLOPT_PROXY, ProxyServer.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    curl_easy_setopt(h, CURLOPT_PROXYPORT, static_cast<long>(ProxyPort));
    if (!login || login->user.empty()) {
        curl_easy_setopt(h, CURLOPT_USERNAME, nullptr);
        curl_easy_setopt(h, CURLOPT_PASSWORD, nullptr);
    } else {
        curl_easy_setopt(h, CURLOPT_USERNAME, login->user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, login->password.c_str());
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

void HttpClient::Get(const std::string& url, const Login& login)
{
    // A request started from inside another one (a handler run while this one waits).
    if (session_.busy())
        fail(0, "The client is busy with another request");
    URL = url;
    RequestURL = ReplyURL = url;
    TransferredData.clear();
    StatusCode = 0;
    connected_ = false;
    contentLength_ = -1;
    reason_.clear();

    Target t;
    try {
        t = target(URL, URLPort);
    } catch (const HttpError& e) {
        fail(0, e.what());
    }
    RequestURL = ReplyURL = t.url;
    const Target origin = t;
    const Login credentials = login.user.empty() ? origin.login : login;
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

    std::string temp;
    FILE* out = nullptr;
    if (!LocalFile.empty()) {
        try {
            const int fd = openFileBeside(LocalFile, temp);
            if (!(out = ::fdopen(fd, "wb"))) {
                const std::string why = std::strerror(errno);
                ::close(fd);
                std::remove(temp.c_str());
                fail(0, "Cannot write " + LocalFile + ": " + why);
            }
        } catch (const FileError& e) {
            fail(0, e.what());
        }
    }
    auto dropTemp = [&] {
        if (out)
            std::fclose(std::exchange(out, nullptr));
        if (!temp.empty())
            std::remove(temp.c_str());
    };
    auto ending = [&] {
        dropTemp();
        if (connected_ && events.onDisconnected)
            events.onDisconnected(0, "OK");
    };
    auto failRequest = [&](int code, const std::string& message) {
        ending();
        fail(code, message);
    };

    const int64_t limit = timeLimit();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    for (int redirects = 0;; ++redirects) {
        tlscheck_.reset(t.host, static_cast<uint16_t>(t.port));
        tlscheck_.log = events.onSSLStatus;
        const Login* sent = sameOrigin(t, origin) ? &credentials : nullptr;
        session_.setConfigure([this, &t, sent](CURL* h) { configure(h, t, sent); });
        CurlSession::Request r;
        r.url = t.url;
        r.fresh = true;
        r.deadline = deadline;
        if (out) {
            r.download = out;
        } else {
            r.body = &TransferredData;
            r.bodyLimit = TransferredDataLimit;
        }
        // Each hop has a reply of its own, or none.
        StatusCode = 0;
        reason_.clear();
        contentLength_ = -1;
        const CURLcode rc = session_.perform(r);
        session_.setConfigure({});
        ReplyURL = t.url;
        // The body of a redirect or of an error page is not the reply: past the size limit,
        // its status still counts.
        const bool pageTooLong = rc != CURLE_OK && session_.tooLarge() && StatusCode >= 300;
        if (rc != CURLE_OK && !pageTooLong) {
            if (session_.writeError() && !tlscheck_.refused())
                failRequest(static_cast<int>(rc), "Cannot write " + LocalFile + ": " + std::strerror(session_.writeError()));
            if (session_.pastDeadline() && !tlscheck_.refused())
                failRequest(static_cast<int>(rc), "Timed out: the request took longer than " + std::to_string(limit) +
                                                      " seconds in all");
            ending();
            failed(rc, maskUrlSecrets(session_.errorText(rc)));
        }
        const std::string next = redirectStatus(StatusCode) ? session_.redirectUrl() : std::string();
        if (next.empty()) {
            if (pageTooLong && StatusCode < 400)
                failRequest(static_cast<int>(rc), maskUrlSecrets(session_.errorText(rc)));
            break;
        }
        if (redirects == kMaxRedirects)
            failRequest(StatusCode, "Too many redirects: more than " + std::to_string(kMaxRedirects));
        try {
            // A log-in the redirect names is not the user's: it is not taken.
            t = target(next, 0);
            t.login = {};
        } catch (const HttpError& e) {
            failRequest(StatusCode, std::string("Redirect not followed: ") + e.what());
        }
        // What the redirect's reply held is not the reply.
        TransferredData.clear();
        if (out && (std::fflush(out) != 0 || ::ftruncate(::fileno(out), 0) != 0 || std::fseek(out, 0, SEEK_SET) != 0))
            failRequest(0, "Cannot write " + LocalFile + ": " + std::strerror(errno));
    }
    if (StatusCode >= 400)
        failRequest(StatusCode, std::to_string(StatusCode) + " " + reason_);
    if (out) {
        // A file is replaced only by the body of a success (a redirect that was not followed,
        // "304 Not Modified", "204 No Content" and an empty 200 carry no file).
        if (StatusCode < 200 || StatusCode > 299)
            failRequest(StatusCode, std::to_string(StatusCode) + " " + reason_);
        if (std::ftell(out) == 0)
            failRequest(StatusCode, std::to_string(StatusCode) + " " + reason_ + ": the reply brought no file");
        const bool written = std::fclose(std::exchange(out, nullptr)) == 0;
        if (!written || std::rename(temp.c_str(), LocalFile.c_str()) != 0)
            failRequest(0, "Cannot write " + LocalFile + ": " + std::strerror(errno));
    }
    if (connected_ && events.onDisconnected)
        events.onDisconnected(0, "OK");
}

void HttpClient::Handshake(const std::string& url)
{
    if (session_.busy())
        fail(0, "The client is busy with another request");
    Target t;
    try {
        t = target(url, URLPort);
    } catch (const HttpError& e) {
        fail(0, e.what());
    }
    if (t.scheme != "https")
        fail(0, "Not an https URL: " + urlServer(t.url));
    RequestURL = ReplyURL = serverUrl(t.scheme, t.host, static_cast<int>(t.port));
    tlscheck_.reset(t.host, static_cast<uint16_t>(t.port));
    tlscheck_.log = events.onSSLStatus;
    const Target server{RequestURL + "/", t.scheme, t.host, t.port, {}};
    session_.setConfigure([this, &server](CURL* h) {
        configure(h, server, nullptr);
        // The connection and its handshake, and no request over it.
        curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    });
    CurlSession::Request r;
    r.url = server.url;
    r.fresh = true;
    r.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeLimit());
    const CURLcode rc = session_.perform(r);
    session_.setConfigure({});
    if (rc != CURLE_OK)
        failed(rc, maskUrlSecrets(session_.errorText(rc)));
    // The connection goes without a word, and the next request has a handle of its own.
    session_.abandon();
}

} // namespace skpush
