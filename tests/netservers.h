// The recording servers of the network tests: an HTTP (or HTTPS) server and an APRS-IS line
// server on loopback, each with the record of what it received.
#pragma once

#include "servers.h"
#include "testutil.h"

#include <algorithm>
#include <string>
#include <strings.h>
#include <vector>

namespace skpush::test {

struct HttpRequest {
    std::string target; // path and query, as the request line had them
    std::vector<std::string> headers;
    // The value of a header ("" when the request had none).
    std::string header(const std::string& name) const
    {
        for (const auto& h : headers)
            if (h.size() > name.size() + 1 && strcasecmp(h.substr(0, name.size()).c_str(), name.c_str()) == 0 &&
                h[name.size()] == ':')
                return h.substr(name.size() + 2);
        return {};
    }
};

class HttpRecorder {
public:
    // httpserver.py's options (see servers.h); "--tls" makes it HTTPS.
    explicit HttpRecorder(std::vector<std::string> args = {})
        : tls_(std::find(args.begin(), args.end(), "--tls") != args.end()), server_(start(std::move(args)))
    {
    }
    int port() const { return server_.port(); }
    std::string url(const std::string& pathAndQuery) const
    {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + pathAndQuery;
    }
    // The server records a request before it answers it.
    std::vector<HttpRequest> requests() const
    {
        std::vector<HttpRequest> out;
        for (const std::string& line : recordedLines(log_)) {
            std::vector<std::string> fields;
            size_t start = 0;
            for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
                fields.push_back(line.substr(start, tab - start));
            fields.push_back(line.substr(start));
            out.push_back({fields.front(), {fields.begin() + 1, fields.end()}});
        }
        return out;
    }
    std::vector<std::string> targets() const
    {
        std::vector<std::string> out;
        for (const auto& r : requests())
            out.push_back(r.target);
        return out;
    }

private:
    TestServer start(std::vector<std::string> args)
    {
        args.insert(args.end(), {"--log", log_});
        return TestServer::http(args);
    }
    TempDir dir_;
    std::string log_ = dir_.file("requests.log");
    bool tls_;
    TestServer server_;
};

class AprsRecorder {
public:
    // aprsserver.py's options (see servers.h).
    explicit AprsRecorder(std::vector<std::string> args = {}) : server_(start(std::move(args))) {}
    int port() const { return server_.port(); }
    // "N\tLINE" per line received on connection N, CR and LF written as \r and \n; waits for
    // at least `atLeast` of them.
    std::vector<std::string> lines(size_t atLeast = 0) const { return recordedLines(log_, atLeast); }

private:
    TestServer start(std::vector<std::string> args)
    {
        args.insert(args.end(), {"--log", log_});
        return TestServer::aprs(args);
    }
    TempDir dir_;
    std::string log_ = dir_.file("lines.log");
    TestServer server_;
};

// An address and port on loopback that never answer a connection attempt, as a server that is
// down behind a firewall that drops: a listener that accepts nobody, its queue filled by
// attempts of its own, so that the system drops every further attempt unanswered.
class SilentPort {
public:
    explicit SilentPort(const char* address = "127.0.0.1", int port = 0)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &a.sin_addr);
        socklen_t len = sizeof a;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_.get(), 0) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error(std::string("no silent port: ") + std::strerror(errno));
        port_ = ntohs(a.sin_port);
        // Until an attempt of our own stays unanswered.
        for (int i = 0; i < 8; ++i) {
            detail::Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{c.get(), POLLOUT, 0};
            const bool answered = ::poll(&p, 1, 200) > 0;
            fillers_.push_back(std::move(c));
            if (!answered)
                return;
        }
        throw std::runtime_error("no silent port: the listener's queue does not fill");
    }
    int port() const { return port_; }

private:
    detail::Fd listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::vector<detail::Fd> fillers_;
    int port_ = 0;
};

// Whether the session log holds these lines in this order (others may stand between them).
inline bool loggedInOrder(const FormHarness& h, const std::vector<std::string>& lines)
{
    auto at = h.view.log.begin();
    for (const auto& line : lines) {
        at = std::find(at, h.view.log.end(), line);
        if (at == h.view.log.end())
            return false;
        ++at;
    }
    return true;
}

} // namespace skpush::test
