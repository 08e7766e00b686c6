#include "platform/trust.h"

#include "platform/files.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace skpush {

namespace {

// A pin file larger than this is not read (nobody pins that many servers).
const int64_t kMaxPinFileBytes = 1 << 20;
// Subjects and issuers longer than this are cut in the log.
const size_t kMaxNameChars = 512;

// The pin file is read and written by one decision at a time: the handshakes of parallel FTP
// sessions are made on threads of their own, and two of them must not both pin a server.
std::mutex pinFileMutex;

std::string lowerAscii(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Fingerprints compare without their colons, in either case.
std::string fingerprintKey(const std::string& fp)
{
    std::string out;
    for (char c : fp)
        if (c != ':')
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool isIpAddress(const std::string& host)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A host name that can stand in a line of the pin file.
bool pinnableHost(const std::string& host)
{
    return !host.empty() && std::none_of(host.begin(), host.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '#';
    });
}

std::string nameText(const X509_NAME* name)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio)
        return {};
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string text(data ? data : "", n > 0 ? static_cast<size_t>(n) : 0);
    BIO_free(bio);
    if (text.size() > kMaxNameChars)
        text = text.substr(0, kMaxNameChars) + "...";
    return text;
}

std::string sha256Fingerprint(const X509* cert)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, EVP_sha256(), md, &len) != 1)
        return {};
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        if (i)
            out += ':';
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const auto& i : items)
        out += (out.empty() ? "" : ", ") + i;
    return out;
}

} // namespace

// The CA store of a check, shared by every connection of its session.
struct Trust::Check::Store {
    explicit Store(const std::string& caFile) : caFile(caFile), store(X509_STORE_new())
    {
        if (!store) {
            error = "out of memory";
            return;
        }
        const int ok = caFile.empty() ? X509_STORE_set_default_paths(store)
                                      : X509_STORE_load_locations(store, caFile.c_str(), nullptr);
        if (ok != 1)
            error = caFile.empty() ? "the system's CA store cannot be read"
                                   : "the CA bundle " + caFile + " cannot be read";
    }
    ~Store() { X509_STORE_free(store); }
    std::string caFile;
    X509_STORE* store;
    std::string error;
};

Trust::Check::Check() = default;
Trust::Check::~Check() = default;

void Trust::Check::reset(std::string host, uint16_t port)
{
    host_ = std::move(host);
    port_ = port;
    outcome_ = Outcome::None;
    subject_.clear();
    issuer_.clear();
    status_.clear();
    fingerprint_.clear();
    refusal_.clear();
    advice_.clear();
}

Trust::Trust(std::string folder, std::string caFile) : folder_(std::move(folder)), caFile_(std::move(caFile))
{
    if (caFile_.empty())
        if (const char* env = std::getenv("SKPUSH_CA_FILE"); env && *env)
            caFile_ = env;
}

std::string Trust::pinFile() const { return folder_.empty() ? std::string() : folder_ + kPinFileName; }

std::string Trust::knownHostsFile() const { return folder_.empty() ? std::string() : folder_ + kKnownHostsName; }

CURLcode Trust::onSslContext(CURL*, void* sslctx, void* arg)
{
    auto* check = static_cast<Check*>(arg);
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    if (!check->store_ || check->store_->caFile != check->trust_->caFile_) {
        check->store_ = std::make_unique<Check::Store>(check->trust_->caFile_);
        if (!check->store_->error.empty() && check->log)
            check->log(check->store_->error + "; no certificate can be verified");
    }
    if (!check->store_->store)
        return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set1_cert_store(ctx, check->store_->store);
    // Without the peer mode a refusal of the callback would not end the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &Trust::onVerify, check);
    return CURLE_OK;
}

// The whole-chain check of a full handshake (a resumed session shows no certificate): the
// chain against the CA store for the host name, then, for a certificate that does not
// verify, the pins. Refusing here ends the handshake before the client sends anything of its
// own.
int Trust::onVerify(X509_STORE_CTX* xs, void* arg)
{
    auto* check = static_cast<Check*>(arg);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(xs);
    if (isIpAddress(check->host_))
        X509_VERIFY_PARAM_set1_ip_asc(param, check->host_.c_str());
    else
        X509_VERIFY_PARAM_set1_host(param, check->host_.c_str(), check->host_.size());
    const bool verified = X509_verify_cert(xs) == 1;
    X509* leaf = X509_STORE_CTX_get0_cert(xs);
    if (!leaf)
        return 0;
    check->subject_ = nameText(X509_get_subject_name(leaf));
    check->issuer_ = nameText(X509_get_issuer_name(leaf));
    check->status_ = verified ? "certificate OK" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(xs));
    check->fingerprint_ = sha256Fingerprint(leaf);
    check->refusal_.clear();
    check->advice_.clear();
    check->outcome_ = verified ? Outcome::Verified : check->trust_->decideUnverified(*check);
    if (check->refused()) {
        X509_STORE_CTX_set_error(xs, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    return 1;
}

void Trust::configure(CURL* h, Check& check) const
{
    check.trust_ = this;
    // The decision is made in the handshake, by the callbacks; libcurl's own check would come
    // after it, when the client may already have sent its log-on.
    if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Trust::onSslContext) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &check) == CURLE_OK) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        return;
    }
    // A TLS library that takes no callback: libcurl verifies by itself, without pins.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile_.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
}

std::string Trust::pinLine(const std::string& host, uint16_t port, const std::string& fingerprint) const
{
    return lowerAscii(host) + " " + std::to_string(port) + " " + fingerprint;
}

bool Trust::readPins(const std::string& host, uint16_t port, std::vector<std::string>& pins,
                     std::string& error) const
{
    const std::string file = pinFile();
    const int64_t size = GetFileSize(file);
    if (size < 0)
        return true; // no pins yet
    if (folderExists(file)) {
        error = "it is a folder";
        return false;
    }
    if (size > kMaxPinFileBytes) {
        error = "it is larger than " + std::to_string(kMaxPinFileBytes) + " bytes";
        return false;
    }
    std::vector<std::string> lines;
    try {
        lines = readTextLines(file);
    } catch (const FileError& e) {
        error = e.what();
        return false;
    }
    const std::string wantHost = lowerAscii(host), wantPort = std::to_string(port);
    for (const auto& line : lines) {
        // "HOST PORT FINGERPRINT"; anything else (comments, blank or broken lines) is skipped.
        std::vector<std::string> fields;
        size_t i = 0;
        while (i < line.size() && fields.size() < 4) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
            const size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                ++i;
            if (i > start)
                fields.push_back(line.substr(start, i - start));
        }
        if (fields.size() != 3 || fields[0][0] == '#')
            continue;
        if (lowerAscii(fields[0]) == wantHost && fields[1] == wantPort)
            pins.push_back(fields[2]);
    }
    return true;
}

Trust::Outcome Trust::decideUnverified(Check& check) const
{
    const std::lock_guard<std::mutex> pinFileLock(pinFileMutex);
    const std::string where = check.host_ + " port " + std::to_string(check.port_);
    const std::string offered = "SHA-256 " + check.fingerprint_;
    const std::string file = pinFile();
    auto refuse = [&](const std::string& why, const std::string& advice, Outcome outcome = Outcome::Refused) {
        check.refusal_ = "Certificate of " + where + " refused: it cannot be verified (" + check.status_ + ")" +
                         why + " The connection was closed in the TLS handshake, before anything was sent over it.";
        check.advice_ = advice;
        return outcome;
    };
    if (check.fingerprint_.empty())
        return refuse(".", "");
    if (file.empty())
        return refuse(".", "To trust it, add its CA to the system's CA store or name a CA bundle in SKPUSH_CA_FILE.");
    std::vector<std::string> pins;
    std::string error;
    if (!readPins(check.host_, check.port_, pins, error))
        return refuse(" and the pins in " + file + " cannot be read: " + error + ".",
                      "To go on, repair " + file + ", or remove it to pin every server anew.");
    const std::string key = fingerprintKey(check.fingerprint_);
    for (const auto& pin : pins)
        if (fingerprintKey(pin) == key)
            return Outcome::MatchesPin;
    if (!pins.empty()) {
        std::vector<std::string> old;
        for (const auto& pin : pins)
            old.push_back("SHA-256 " + pin);
        return refuse(" and it is not the certificate pinned for this server. It has " + offered +
                          "; the pinned one has " + joined(old) + ".",
                      "To accept the new certificate, replace the line of " + lowerAscii(check.host_) + " " +
                          std::to_string(check.port_) + " in " + file + " with: " +
                          pinLine(check.host_, check.port_, check.fingerprint_),
                      Outcome::Changed);
    }
    // The first time this server is seen: its certificate is pinned.
    std::string failure;
    if (!pinnableHost(check.host_)) {
        failure = "the host name cannot be written there";
    } else {
        try {
            if (GetFileSize(file) < 0)
                writeTextLines(file, {"# Certificates accepted on first use: HOST PORT SHA-256-FINGERPRINT"});
            appendTextLines(file, {pinLine(check.host_, check.port_, check.fingerprint_)});
        } catch (const FileError& e) {
            failure = e.what();
        }
    }
    if (check.log) {
        if (failure.empty())
            check.log("Certificate of " + where + " cannot be verified (" + check.status_ +
                      "); pinned on first use: " + offered + " in " + file);
        else
            check.log("Certificate of " + where + " cannot be verified (" + check.status_ + ") and could not be pinned (" +
                      failure + "); accepted this time: " + offered);
    }
    return failure.empty() ? Outcome::Pinned : Outcome::Unpinned;
}

} // namespace skpush
