// The HTTP and HTTPS client: one GET at a time, blocking until the reply is in or the request
// has failed, with its events delivered during the call and the event loop pumped while it
// waits. The reply goes into memory or into a local file, each within a size limit. A reply
// of 400 or more is a failed request.
//
// Redirects are followed here, not by the library (at most 5, http and https only): each hop
// is a request of its own, its certificate checked by the trust under its own host and port
// as a first request to it would be, and credentials go only to hops on the scheme, host and
// port they were given for. A time limit bounds the whole request, redirects included.
#pragma once

#include "platform/curlsession.h"
#include "platform/trust.h"
#include "platform/transfer.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace skpush {

struct HttpError : ClientError {
    using ClientError::ClientError;
};

struct HttpEvents {
    // The connection to the server (or the proxy) is up: 0 and "OK".
    std::function<void(int statusCode, const std::string& description)> onConnected;
    // A status line of a reply: "1.1", 200, "OK".
    std::function<void(const std::string& httpVersion, int statusCode, const std::string& description)> onStatus;
    // The connection closed after the request (only after onConnected).
    std::function<void(int statusCode, const std::string& description)> onDisconnected;
    // The request failed, just before Get throws.
    std::function<void(int errorCode, const std::string& description)> onError;
    // Bytes of the reply so far, and its announced size (-1 when the server gives none).
    std::function<void(int64_t bytes, int64_t total)> onTransfer;
    // A header of a reply, after its status line: the name as sent, the value without
    // control characters and cut to 200 characters.
    std::function<void(const std::string& name, const std::string& value)> onHeader;
    // A line about the server's certificate (pinned on first use).
    std::function<void(const std::string& message)> onSSLStatus;
    // Called often while a request waits; false stops the request (the run is closing).
    std::function<bool()> pump;
};

class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpEvents events;

    // The request. The URL names http or https; its own port wins, else URLPort when it is
    // not 0, else the scheme's port (80, 443).
    std::string URL;
    int32_t URLPort = 0;
    // An HTTP proxy (empty: none; https goes through it with CONNECT). ProxyServer may name
    // its own port ("host:port"); else ProxyPort.
    std::string ProxyServer;
    int32_t ProxyPort = 80;
    // Kept for the settings that name it; no firewall host is used.
    int32_t FirewallPort = 80;
    // Seconds the connection and the reply may stay silent before the request fails (0 or
    // less: 30).
    int64_t Timeout = 30;
    // Seconds the whole request may take, redirects included, however steadily the server
    // sends. 0: twice Timeout, at least 20 and at most 60 for a reply in memory (a post, a
    // page), at least 60 and at most 120 for a download into a file.
    int64_t TimeLimit = 0;
    // Extra request headers ("Name: value") for every request; ResetHeaders clears them.
    std::vector<std::string> OtherHeaders;
    // Where the reply goes: a local file when set (written beside it and put in place when
    // the reply is a complete 2xx with a body, within the download limit of
    // SKPUSH_DOWNLOAD_LIMIT_MB; a failed request leaves the file as it was), else
    // TransferredData, which takes at most TransferredDataLimit bytes: a longer reply fails
    // the request.
    std::string LocalFile;
    size_t TransferredDataLimit = 65536;
    std::string TransferredData;
    // The status of the last reply (0 when none came).
    int StatusCode = 0;
    // The URL the last request went to, with the port it used, and the URL its last reply
    // came from (another one after a redirect); neither holds a log-in.
    std::string RequestURL, ReplyURL;
    // Whom https requests trust: a certificate that does not verify is pinned on first use
    // (in the folder the trust was given) and refused when it changes, before the request
    // goes out.
    Trust trust;

    // Credentials for Basic authentication. They belong to one request: they go with it and
    // with the hops of its redirects on the same scheme, host and port, never elsewhere. A
    // log-in in the URL ("user:password@") is taken the same way when none is given.
    struct Login {
        std::string user, password;
    };

    void ResetHeaders();
    // Sets URL and sends the GET; returns when the reply is complete. Throws HttpError.
    void Get(const std::string& url, const Login& login = {});
    // Connects to the server of an https URL (through the proxy when one is set) and makes
    // the TLS handshake, the certificate checked as for a request, and sends no request:
    // nothing of the URL's path, query or log-in leaves. Throws HttpError.
    void Handshake(const std::string& url);
    // The check of the server's certificate at the last https request or handshake.
    const Trust::Check& certificate() const { return tlscheck_; }
    // Stops the request under way.
    void Interrupt() { session_.interrupt(); }

private:
    struct Target {
        std::string url; // with the port to use, without a log-in
        std::string scheme, host;
        long port = 0;
        Login login; // the URL's own
    };
    // The target of a URL; a URL without a port goes to `port` when it is not 0.
    static Target target(const std::string& url, int32_t port);
    static bool sameOrigin(const Target& a, const Target& b);
    int64_t timeLimit() const;
    void configure(CURL* h, const Target& t, const Login* login);
    void configureTls(CURL* h, const Target& t);
    void onTrail(bool outgoing, const std::string& line);
    [[noreturn]] void fail(int code, const std::string& message, const std::string& advice = {},
                           ClientError::Cause cause = ClientError::Cause::Other);
    // The failure of a request the library could not complete.
    [[noreturn]] void failed(CURLcode rc, const std::string& message);

    Trust::Check tlscheck_;
    TransferEvents curlEvents_;
    CurlSession session_;
    curl_slist* headers_ = nullptr;
    bool connected_ = false;
    int64_t contentLength_ = -1;
    std::string reason_;
};

// A text with the secrets of any URL in it masked: the password of a user-info part
// ("user:****@host") and the values of parameters that carry passwords or keys
// ("PASSWORD=****"). Everything else is kept as it is.
std::string maskUrlSecrets(const std::string& text);

// The server of a URL as "scheme://host:port", the port the scheme's own when the URL names
// none, without any log-in; empty when the text is no URL with a host.
std::string urlServer(const std::string& url);
// The host of a URL in lower case; empty when the text is no URL with a host.
std::string urlHost(const std::string& url);

} // namespace skpush
