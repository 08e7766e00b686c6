// Where a client stands on the server: a folder relative to the log-on folder, or an
// absolute one. Changes are worked out here, so the session always knows its place and
// can return to it (after a lost connection, say) without asking the server.
#pragma once

#include <string>
#include <vector>

namespace skpush {

class RemotePath {
public:
    // The log-on folder.
    RemotePath() = default;

    // The folder after a change to `dir`: "/x" is absolute, anything else relative to the
    // current folder; "." stays, ".." goes one up (above the log-on folder it stays a
    // relative "..", above the root it stays at the root). An empty `dir` changes nothing.
    RemotePath changedTo(const std::string& dir) const;

    bool absolute() const { return absolute_; }
    const std::vector<std::string>& parts() const { return parts_; }
    // "/a/b" for an absolute folder, "a/b" (empty for the log-on folder) for a relative one.
    std::string text() const;
    bool operator==(const RemotePath& o) const = default;

private:
    bool absolute_ = false;
    std::vector<std::string> parts_;
};

// Percent-encodes a path segment for a URL (everything but unreserved characters).
std::string urlEncodeSegment(const std::string& s);

} // namespace skpush
