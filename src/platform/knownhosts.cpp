/*
 * Checks an SSH server's host key against an OpenSSH-style known-hosts file and records keys seen
 * for the first time. entriesFor reads the whole file, up to 4 MB. It keeps the lines whose host
 * list matches the name built by hostEntryName, where a pattern may be plain with wildcards,
 * hashed with HMAC-SHA1, or negated with '!'. check weighs those entries in a fixed order: a
 * revoked match refuses, an unrevoked match is known, other keys for the name mean a changed key,
 * and otherwise the key is appended to the file. The base64 helpers serve both the matching and
 * the written lines, and the fingerprints serve the messages.
 */
#include "platform/knownhosts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace skpush {

namespace {

// A known-hosts file larger than this is not read (nobody has that many hosts).
constexpr std::streamsize kMaxFileBytes = 4 << 20;

// Lowers ASCII letters only; other bytes stay, so non-ASCII names compare byte for byte.
std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Splits on runs of spaces and tabs and never yields an empty field; a blank line gives an empty
// vector, and "a  b\tc" gives three fields.
std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size())
            break;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        out.push_back(line.substr(start, i - start));
    }
    return out;
}

// "*" and "?" as OpenSSH matches them.
bool wildcardMatch(const char* p, const char* s)
{
    // Consecutive stars collapse, and a trailing star matches the rest. Otherwise every suffix of
    // s is tried recursively. Letters compare case-sensitively, so the caller lowers the pattern.
    for (;;) {
        if (*p == '\0')
            return *s == '\0';
        if (*p == '*') {
            while (*p == '*')
                ++p;
            if (*p == '\0')
                return true;
            for (; *s; ++s)
                if (wildcardMatch(p, s))
                    return true;
            return false;
        }
        if (*s == '\0' || (*p != '?' && *p != *s))
            return false;
        ++p;
        ++s;
    }
}

bool hashedMatch(const std::string& pattern, const std::string& name)
{
    // |1|base64(salt)|base64(HMAC-SHA1(salt, name))
    const size_t bar = pattern.find('|', 3);
    if (bar == std::string::npos)
        return false;
    std::string salt, hash;
    if (!KnownHosts::unbase64(pattern.substr(3, bar - 3), salt) ||
        !KnownHosts::unbase64(pattern.substr(bar + 1), hash) || salt.size() != 20 || hash.size() != 20)
        return false;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
              reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, &len))
        return false;
    return len == hash.size() && std::memcmp(mac, hash.data(), len) == 0;
}

bool hostListMatches(const std::string& list, const std::string& name)
{
    bool matched = false;
    size_t start = 0;
    // The `<=` visits a trailing empty piece after a final comma, which is then skipped. An empty
    // list yields one empty pattern and no match.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        std::string pattern = list.substr(start, end - start);
        start = end + 1;
        const bool negated = !pattern.empty() && pattern[0] == '!';
        if (negated)
            pattern.erase(0, 1);
        if (pattern.empty() || !knownHostsPatternMatches(pattern, name))
            continue;
        // A matching negated pattern wins over any positive match before or after it: "*,!db"
        // never matches the name "db".
        if (negated)
            return false;
        matched = true;
    }
    return matched;
}

std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (size_t i = 0; i < items.size(); ++i)
        out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return out;
}

} // namespace

bool knownHostsPatternMatches(const std::string& pattern, const std::string& name)
{
    // rfind at position 0 tests for the prefix. Hashed patterns compare the name as given, while
    // plain patterns are lowered and the name is not, so callers pass a name that is already
    // lowered, as hostEntryName builds it.
    if (pattern.rfind("|1|", 0) == 0)
        return hashedMatch(pattern, name);
    return wildcardMatch(lower(pattern).c_str(), name.c_str());
}

std::string KnownHosts::hostEntryName(const std::string& host, uint16_t port)
{
    const std::string h = lower(host);
    // Port 22 gives the bare host; any other port gives the bracketed form, e.g. host "Srv", port
    // 2222 gives "[srv]:2222".
    return port == 22 ? h : "[" + h + "]:" + std::to_string(port);
}

std::string KnownHosts::base64(const std::string& bytes)
{
    // Four characters for every three bytes, rounded up, plus one for the terminator
    // EVP_EncodeBlock writes; the resize drops it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

bool KnownHosts::unbase64(const std::string& text, std::string& bytes)
{
    // Text that is empty, not a multiple of four long, over 1 MiB, or outside the standard
    // alphabet is rejected before decoding.
    if (text.empty() || text.size() % 4 != 0 || text.size() > (1u << 20))
        return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '='))
            return false;
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return false;
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        --len;
    out.resize(len);
    bytes = std::move(out);
    return true;
}

std::string KnownHosts::sha256Fingerprint(const std::string& blob)
{
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), d);
    std::string b = base64(std::string(reinterpret_cast<const char*>(d), sizeof d));
    // A 32-byte digest encodes to 44 characters ending in one '='; stripping it leaves 43.
    while (!b.empty() && b.back() == '=')
        b.pop_back();
    return "SHA256:" + b;
}

std::string KnownHosts::md5Fingerprint(const std::string& blob)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(blob.data(), blob.size(), d, &len, EVP_md5(), nullptr);
    std::string out = "MD5:";
    char buf[4];
    for (unsigned int i = 0; i < len; ++i) {
        // Four bytes hold ":xx" and the terminator; the first byte goes without a colon.
        std::snprintf(buf, sizeof buf, i ? ":%02x" : "%02x", d[i]);
        out += buf;
    }
    return out;
}

bool KnownHosts::entriesFor(const std::string& name, std::vector<Entry>& out, std::string& error) const
{
    std::error_code ec;
    // A missing file gives no entries and no error, so every host looks new.
    if (!std::filesystem::exists(file_, ec))
        return true;
    if (!std::filesystem::is_regular_file(file_, ec)) {
        error = "it is not a file";
        return false;
    }
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // The whole file is read before its size is checked.
    if (text.str().size() > static_cast<size_t>(kMaxFileBytes)) {
        error = "the file is larger than " + std::to_string(kMaxFileBytes >> 20) + " MB";
        return false;
    }
    std::istringstream lines(text.str());
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> f = fields(line);
        // f[0] cannot be empty, because fields never yields an empty string.
        if (f.empty() || f[0][0] == '#')
            continue;
        bool revoked = false;
        // Only @revoked lines are kept; lines with any other marker are skipped.
        if (f[0][0] == '@') {
            if (f[0] != "@revoked")
                continue; // @cert-authority: host certificates are not used here
            revoked = true;
            f.erase(f.begin());
        }
        // A line needs a host list, a key type and a key; further fields are ignored. A line whose
        // key does not decode is dropped silently.
        if (f.size() < 3 || !hostListMatches(f[0], name))
            continue;
        Entry e{revoked, f[1], {}};
        if (!unbase64(f[2], e.blob))
            continue;
        out.push_back(std::move(e));
    }
    return true;
}

KnownHosts::Decision KnownHosts::check(const std::string& host, uint16_t port, const Key& key) const
{
    const std::string name = hostEntryName(host, port);
    const std::string where = host + " port " + std::to_string(port);
    const std::string offered = key.type + " " + sha256Fingerprint(key.blob);
    Decision d;
    std::vector<Entry> entries;
    std::string error;
    // An empty file_ means there is no file: there are no entries, and a new key ends up
    // unrecorded.
    if (!file_.empty() && !entriesFor(name, entries, error)) {
        d.message = "Host key of " + where + " refused: the known host keys in " + file_ +
                    " cannot be read (" + error + "). The server showed " + offered +
                    ". Nothing was sent to the server.";
        d.advice = "To go on, repair " + file_ + ", or remove it to record every server's key anew.";
        return d;
    }
    bool revoked = false;
    std::vector<std::string> old;
    for (const Entry& e : entries) {
        // Unrevoked entries holding another key are gathered for the changed-key message; revoked
        // entries of other keys count for nothing.
        if (e.blob != key.blob) {
            if (!e.revoked)
                old.push_back(e.type + " " + sha256Fingerprint(e.blob));
            continue;
        }
        if (e.revoked)
            revoked = true;
    }
    // Revocation is checked first, so a key listed both revoked and plain is refused. The refusal
    // paths return without setting an outcome.
    if (revoked) {
        d.message = "Host key of " + where + " refused: " + file_ + " marks the key the server showed (" +
                    offered + ") as revoked. Nothing was sent to the server.";
        d.advice = "To accept it, remove its @revoked line from " + file_ + ".";
        return d;
    }
    for (const Entry& e : entries) {
        if (!e.revoked && e.blob == key.blob) {
            d.outcome = Outcome::Known;
            return d;
        }
    }
    // Changed only when no unrevoked line has this key and at least one has another.
    if (!old.empty()) {
        d.message = "Host key of " + where + " refused: it is not the key known for this server. The server showed " +
                    offered + "; " + file_ + " has " + joined(old) +
                    ". Nothing was sent to the server: someone may be listening in between.";
        d.advice = "If the server's key was changed on purpose, remove the old key with: ssh-keygen -R \"" + name +
                   "\" -f " + file_ + " (the next run records the new one).";
        d.outcome = Outcome::Changed;
        return d;
    }
    // The first time this server is seen: its key is recorded.
    std::string failure;
    if (file_.empty()) {
        failure = "there is no known-hosts file";
    } else if (name.empty() || name.find_first_of(" ,#") != std::string::npos ||
               std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
        failure = "the host name cannot be written there";
    } else {
        std::string before;
        {
            // The last byte is read so that the new line is not glued onto a final line that lacks
            // its newline.
            std::ifstream in(file_, std::ios::binary | std::ios::ate);
            if (in && in.tellg() > 0) {
                in.seekg(-1, std::ios::end);
                char last = '\n';
                in.get(last);
                if (last != '\n')
                    before = "\n";
            }
        }
        std::ofstream out(file_, std::ios::binary | std::ios::app);
        out << before << name << ' ' << key.type << ' ' << base64(key.blob) << '\n';
        out.flush();
        // A failed write makes the outcome Unrecorded, yet the key is still accepted this time.
        if (!out)
            failure = std::string("cannot write ") + file_ + ": " + std::strerror(errno);
    }
    if (failure.empty()) {
        d.outcome = Outcome::Recorded;
        d.message = "Host key of " + where + " seen for the first time: " + offered + ", recorded in " + file_;
    } else {
        d.outcome = Outcome::Unrecorded;
        d.message = "Host key of " + where + " seen for the first time: " + offered + "; it could not be recorded (" +
                    failure + "), accepted this time";
    }
    return d;
}

} // namespace skpush
