/*
 * Works out the client's remote folder from each change without asking the server, and turns names
 * into URL path segments.
 */
#include "platform/remotepath.h"

#include <cstdio>

namespace skpush {

RemotePath RemotePath::changedTo(const std::string& dir) const
{
    // Each piece between slashes is applied in turn, and the loop runs once past the last slash so
    // the final piece is taken. From relative "x", "a/../b" gives "x/b"; from the log-on folder,
    // "../.." gives "../.."; from "/", ".." stays "/".
    RemotePath p = *this;
    if (dir.empty())
        return p;
    if (dir[0] == '/') {
        p.absolute_ = true;
        p.parts_.clear();
    }
    size_t start = 0;
    while (start <= dir.size()) {
        size_t end = dir.find('/', start);
        if (end == std::string::npos)
            end = dir.size();
        const std::string part = dir.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // A ".." cancels the last real part; with none left, it is kept only in a relative
            // path.
            if (!p.parts_.empty() && p.parts_.back() != "..")
                p.parts_.pop_back();
            else if (!p.absolute_)
                p.parts_.push_back(part);
            continue;
        }
        p.parts_.push_back(part);
    }
    return p;
}

std::string RemotePath::text() const
{
    std::string t = absolute_ ? "/" : "";
    for (size_t i = 0; i < parts_.size(); ++i) {
        if (i)
            t += '/';
        t += parts_[i];
    }
    return t;
}

std::string urlEncodeSegment(const std::string& s)
{
    std::string out;
    // Each byte outside A-Z, a-z, 0-9 and - _ . ~ becomes %XX in upper-case hex, so "a b" gives
    // "a%20b"; buf holds the three characters and the terminator.
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

} // namespace skpush
