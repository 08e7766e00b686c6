// What the recording SMTP server (tests/servers/smtpserver.py) received: one record per
// accepted message, read from its --out folder.
#pragma once

#include "servers.h"
#include "testutil.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace skpush::test {

struct ReceivedPart {
    std::string type;
    std::string filename; // "-" when none
    std::string content;  // decoded; text in UTF-8
};

struct ReceivedMail {
    std::string from;
    std::vector<std::string> rcpt;
    bool tls = false;
    std::string auth; // the user logged in, or "none"
    std::string subject;
    std::vector<std::string> headers; // "Name: value", decoded and unfolded
    std::vector<ReceivedPart> parts;
    std::string raw;

    // The value of the first header of that name ("" when there is none).
    std::string header(const std::string& name) const
    {
        for (const auto& h : headers)
            if (h.size() > name.size() + 1 && h.compare(0, name.size() + 2, name + ": ") == 0)
                return h.substr(name.size() + 2);
        return "";
    }
    bool hasHeader(const std::string& name) const
    {
        return std::any_of(headers.begin(), headers.end(),
                           [&](const std::string& h) { return h.compare(0, name.size() + 1, name + ":") == 0; });
    }
    // The decoded text of the first part.
    std::string body() const { return parts.empty() ? std::string() : parts.front().content; }
};

// An SMTP server on loopback whose records go to a folder of its own.
class SmtpServer {
public:
    explicit SmtpServer(std::vector<std::string> args = {})
    {
        args.insert(args.begin(), {"--out", out.path});
        server_.emplace(TestServer::smtp(args));
    }
    int port() const { return server_->port(); }
    void stop() { server_.reset(); }

    // Every message received so far, in order.
    std::vector<ReceivedMail> received() const
    {
        std::vector<ReceivedMail> out;
        for (int n = 1; std::filesystem::exists(this->out.file(std::to_string(n) + ".eml")); ++n)
            out.push_back(read(n));
        return out;
    }

    TempDir out;

private:
    ReceivedMail read(int n) const
    {
        const std::string base = out.file(std::to_string(n));
        ReceivedMail m;
        m.raw = readBytes(base + ".eml");
        std::string meta = readBytes(base + ".meta");
        size_t start = 0, nl;
        while ((nl = meta.find('\n', start)) != std::string::npos) {
            const std::string line = meta.substr(start, nl - start);
            start = nl + 1;
            const size_t sp = line.find(' ');
            const std::string key = line.substr(0, sp);
            const std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
            if (key == "from")
                m.from = value;
            else if (key == "rcpt")
                m.rcpt.push_back(value);
            else if (key == "tls")
                m.tls = value == "yes";
            else if (key == "auth")
                m.auth = value;
            else if (key == "subject")
                m.subject = value;
            else if (key == "header")
                m.headers.push_back(value);
            else if (key == "part") {
                // "K TYPE FILENAME"
                const size_t a = value.find(' '), b = value.find(' ', a + 1);
                ReceivedPart p{value.substr(a + 1, b - a - 1), value.substr(b + 1), {}};
                p.content = readBytes(base + ".part-" + value.substr(0, a));
                m.parts.push_back(p);
            }
        }
        return m;
    }

    std::optional<TestServer> server_;
};

} // namespace skpush::test
