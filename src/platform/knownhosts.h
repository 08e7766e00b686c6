// The SSH host keys the program trusts, kept in a known-hosts file of OpenSSH's format in
// the program folder (Trust::knownHostsFile(), beside the certificate pins), so that users can read and edit it with the usual
// tools (ssh-keygen -F, -R, -l).
//
// A host (name and port) seen for the first time has its key recorded there and is
// accepted. Later, a key is accepted only when the file holds it for that host; any other
// key — a changed one, or one of another type — refuses the log-on, before the client sends
// anything of the user's (no user name, no password), with a plain message naming the old
// and the new fingerprints and how to accept the new key.
//
// Lines read: "HOSTS KEYTYPE BASE64 [COMMENT]", HOSTS being names and patterns (* and ?,
// "!" to exclude) separated by commas, "[host]:port" for a port other than 22, or a hashed
// entry ("|1|SALT|HASH"); "@revoked" lines name keys never to accept; "@cert-authority"
// lines and comments ("#") are passed over. Lines written: "[host]:port KEYTYPE BASE64"
// (just "host" on port 22).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace skpush {

class KnownHosts {
public:
    // file: the known-hosts file; empty: none (every key is new, and none is recorded).
    explicit KnownHosts(std::string file = {}) : file_(std::move(file)) {}
    const std::string& file() const { return file_; }

    // A server's public key: its type name ("ssh-ed25519") and its blob (the raw bytes that
    // the base64 text of a known-hosts line stands for).
    struct Key {
        std::string type;
        std::string blob;
    };

    enum class Outcome {
        Known,      // the file holds this key for the host
        Recorded,   // the host was new: its key is in the file now
        Unrecorded, // the host was new, and its key could not be written
        Changed,    // the file holds other keys for the host: refused
        Refused,    // the file has this key revoked, or cannot be read: refused
    };

    struct Decision {
        Outcome outcome = Outcome::Refused;
        // Known: empty. Recorded, Unrecorded: the line to log. Changed, Refused: why, in plain
        // words.
        std::string message;
        // Changed, Refused: how to accept the new key.
        std::string advice;
    };

    // The decision on the key a server showed; records a new host's key.
    Decision check(const std::string& host, uint16_t port, const Key& key) const;

    // How OpenSSH names a host in the file: "host" on port 22, else "[host]:port"; the name
    // in lower case.
    static std::string hostEntryName(const std::string& host, uint16_t port);
    // Fingerprints as ssh-keygen -l prints them: "SHA256:" and the unpadded base64 of the
    // blob's SHA-256; and "MD5:" with 16 two-digit hexadecimal groups joined by colons.
    static std::string sha256Fingerprint(const std::string& blob);
    static std::string md5Fingerprint(const std::string& blob);

    // Base64 as the file writes it, and back (false for text that is not base64).
    static std::string base64(const std::string& bytes);
    static bool unbase64(const std::string& text, std::string& bytes);

private:
    struct Entry {
        bool revoked = false;
        std::string type;
        std::string blob;
    };
    // The entries of the file that name the host; false (and why) when the file cannot be
    // read. A missing file has none.
    bool entriesFor(const std::string& name, std::vector<Entry>& out, std::string& error) const;

    std::string file_;
};

// Whether a host name matches one entry of a known-hosts line's host list (a name, a
// pattern with * and ?, or a hashed "|1|SALT|HASH"); the "!" of an excluded one is the
// caller's.
bool knownHostsPatternMatches(const std::string& pattern, const std::string& name);

} // namespace skpush
