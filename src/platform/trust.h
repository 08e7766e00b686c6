// Whom the program's TLS and SSH clients trust.
//
// A TLS server's certificate is accepted when its chain verifies against the CA store (the
// system's, or the bundle named by SKPUSH_CA_FILE) for the host name the client connects to.
// A certificate that does not verify is pinned on first use: the first time a host (name and
// port) shows one, its SHA-256 fingerprint goes into the pin file in the program folder and
// the certificate is accepted; later, such a certificate is accepted only when it matches a
// pin of that host. A changed certificate is refused inside the TLS handshake, so the client
// sends nothing more (no user name, no password, no AUTH) and says why and how to accept it.
//
// Pin file, "trusted-certificates.txt": one line per pin, "HOST PORT FINGERPRINT", the
// fingerprint as 32 two-digit hexadecimal groups joined by colons; lines starting with "#"
// are comments. A host may have several pins; any of them is accepted.
//
// SSH host keys are kept in "known_hosts" (OpenSSH format) in the same folder.
//
// Any libcurl easy handle can use it (libcurl on OpenSSL, as Debian's libcurl4-openssl-dev; on
// another TLS library libcurl verifies by itself, without pins):
//   Trust trust(programFolder);            // one per client, or shared
//   Trust::Check check;                    // lives as long as the handle's requests
//   check.reset(host, port); check.log = ...;    // at each new server (log-on)
//   trust.configure(h, check);             // before each request (it sets libcurl's TLS checks)
//   ... perform; on failure, check.refused() says whether the certificate was the cause:
//   report check.refusal() as the error and check.advice() as a line of its own.
// Check also holds what the certificate showed (subject, issuer, check result, fingerprint),
// for the certificate line of the session log.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace skpush {

class Trust {
public:
    // folder: the program folder (with its trailing separator), which holds the pin file and
    // the known-hosts file. Without one, only certificates that verify are accepted. caFile:
    // the CA bundle; empty takes SKPUSH_CA_FILE, and without that the system's store.
    explicit Trust(std::string folder = {}, std::string caFile = {});

    static constexpr const char* kPinFileName = "trusted-certificates.txt";
    static constexpr const char* kKnownHostsName = "known_hosts";
    // Empty when there is no folder.
    std::string pinFile() const;
    std::string knownHostsFile() const;
    // The CA bundle in force; empty for the system's store.
    const std::string& caFile() const { return caFile_; }

    enum class Outcome {
        None,       // no certificate checked yet
        Verified,   // the chain verifies for the host name
        Pinned,     // it does not, and the host had no pin: pinned now
        MatchesPin, // it does not, and it matches the host's pin
        Unpinned,   // it does not, the host had no pin, and the pin could not be written
        Changed,    // it does not, and it matches none of the host's pins: refused
        Refused,    // it does not, and it cannot be pinned (the pins cannot be read): refused
    };

    // The check of one server's certificate, for every TLS connection of a client's session
    // (the control and data connections of FTP, say). It must live as long as the requests
    // that use it.
    class Check {
    public:
        Check();
        ~Check();
        Check(const Check&) = delete;
        Check& operator=(const Check&) = delete;

        // A new server: forgets what the last one showed.
        void reset(std::string host, uint16_t port);
        // Where the lines of a decision go (the pin on first use); may be empty.
        std::function<void(const std::string& line)> log;

        Outcome outcome() const { return outcome_; }
        bool refused() const { return outcome_ == Outcome::Changed || outcome_ == Outcome::Refused; }
        // What the last certificate showed: its subject and issuer (one-line form), the check
        // result in words, and its SHA-256 fingerprint.
        const std::string& subject() const { return subject_; }
        const std::string& issuer() const { return issuer_; }
        const std::string& status() const { return status_; }
        const std::string& fingerprint() const { return fingerprint_; }
        // Why the certificate was refused, in plain words with both fingerprints.
        const std::string& refusal() const { return refusal_; }
        // How to accept it.
        const std::string& advice() const { return advice_; }

    private:
        friend class Trust;
        struct Store;
        const Trust* trust_ = nullptr;
        std::string host_;
        uint16_t port_ = 0;
        Outcome outcome_ = Outcome::None;
        std::string subject_, issuer_, status_, fingerprint_, refusal_, advice_;
        std::unique_ptr<Store> store_; // the CA store, loaded at the first full handshake
    };

    // Sets up the TLS connections of a libcurl easy handle: the CA store, the minimum TLS
    // version left to the caller, and the decision in the handshake, reported to check. When
    // this libcurl cannot hand the decision over, it verifies by itself (no pinning).
    void configure(CURL* h, Check& check) const;

    // The decision for a certificate that does not verify (its fingerprint and check result
    // are in check): pinned, matched or refused, with the log line of a new pin. One decision
    // at a time, whichever thread a handshake is made on.
    Outcome decideUnverified(Check& check) const;

private:
    static CURLcode onSslContext(CURL*, void* sslctx, void* check);
    static int onVerify(X509_STORE_CTX* xs, void* check);
    // The pins of a host in the pin file; false (and why) when the file cannot be read.
    bool readPins(const std::string& host, uint16_t port, std::vector<std::string>& pins, std::string& error) const;
    std::string pinLine(const std::string& host, uint16_t port, const std::string& fingerprint) const;

    std::string folder_;
    std::string caFile_;
};

} // namespace skpush
