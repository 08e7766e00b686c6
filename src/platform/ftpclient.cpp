#include "platform/ftpclient.h"

#include <utility>

namespace skpush {

namespace {

// The TLS versions of SSLEnabledProtocols.
const long kTls12 = 3072;
const long kTls13 = 12288;

// libcurl before 8.0 starts no TLS on an active data connection: there the files would go in
// clear.
bool activeDataInClear() { return curl_version_info(CURLVERSION_NOW)->version_num < 0x080000; }

} // namespace

FtpClient::FtpClient() = default;

void FtpClient::Config(const std::string& setting)
{
    const size_t eq = setting.find('=');
    const std::string name = setting.substr(0, eq);
    if (name == "SSLEnabledProtocols") {
        const std::string value = eq == std::string::npos ? std::string() : setting.substr(eq + 1);
        long mask = -1;
        if (!value.empty() && value.size() <= 9 && value.find_first_not_of("0123456789") == std::string::npos)
            mask = std::stol(value);
        if (mask < 0 || (mask & (kTls12 | kTls13)) == 0)
            throw FtpError("SSLEnabledProtocols=" + value + " enables neither TLS 1.2 nor TLS 1.3");
        tlsProtocols_ = mask;
        return;
    }
    static const char* const kKnown[] = {"ReusePISSLSessionInDI", "ReuseSSLSessionInDI",
                                         "UseRemoteHostAddressForPassive"};
    for (const char* k : kKnown)
        if (name == k)
            return;
    throw FtpError("Unknown configuration setting: " + name);
}

void FtpClient::beginSession()
{
    checkValue(nullptr, "The host name", RemoteHost, Value::Logon);
    checkValue("USER", "The user name", User, Value::Logon);
    checkValue("PASS", "The password", Password, Value::Secret);
    sessionHost_ = RemoteHost;
    sessionPort_ = RemotePort;
    tls_ = SSLStartMode != FtpTls::None;
    startCheck(tlscheck_);
    tlscheck_.log = [this](const std::string& line) {
        if (events.onSSLStatus)
            events.onSSLStatus(line);
    };
    refusalRaised_ = false;
    // An FTPS session protects its files too: where they would go in clear on active data
    // connections, it takes passive ones.
    passive_ = Passive || (tls_ && activeDataInClear());
    if (passive_ != Passive && events.onSSLStatus)
        events.onSSLStatus("FTPS: active data connections would not be encrypted by this libcurl; "
                           "using passive data connections");
}

std::string FtpClient::dirUrl(const RemotePath& p) const
{
    const bool implicit = SSLStartMode == FtpTls::Automatic && sessionPort_ != 21;
    std::string url = std::string(implicit ? "ftps://" : "ftp://") + hostForUrl(sessionHost_) + ":" +
                      std::to_string(sessionPort_) + (p.absolute() ? "/%2F" : "/");
    for (const auto& part : p.parts())
        url += urlEncodeSegment(part) + "/";
    return url;
}

void FtpClient::configure(CURL* h, Trust::Check& check)
{
    configureCommon(h);
    const long t = static_cast<long>(TimeoutSeconds > 0 ? TimeoutSeconds : 300);
    curl_easy_setopt(h, CURLOPT_USERNAME, User.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, Password.c_str());
    curl_easy_setopt(h, CURLOPT_ACCEPTTIMEOUT_MS, t * 1000);
    curl_easy_setopt(h, CURLOPT_FTPPORT, passive_ ? nullptr : "-");
    curl_easy_setopt(h, CURLOPT_FTP_USE_EPSV, 1L);
    curl_easy_setopt(h, CURLOPT_FTP_USE_EPRT, 1L);
    // Servers behind NAT announce addresses nobody can reach: the data connection goes to
    // the host the control connection went to.
    curl_easy_setopt(h, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    // One CWD to the whole path, and none while the folder stays the same.
    curl_easy_setopt(h, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    curl_easy_setopt(h, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR_NONE));
    curl_easy_setopt(h, CURLOPT_TRANSFERTEXT, Binary ? 0L : 1L);
    const bool explicitTls =
        SSLStartMode == FtpTls::Explicit || (SSLStartMode == FtpTls::Automatic && sessionPort_ == 21);
    // Explicit TLS protects the control and the data connections (PROT P); with TLS from the
    // first byte libcurl protects the data connections by itself.
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(explicitTls ? CURLUSESSL_ALL : CURLUSESSL_NONE));
    curl_easy_setopt(h, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
    // TLS 1.2 unless the settings allow TLS 1.3: servers that demand that every data
    // connection resumes the control connection's session (ProFTPD's and vsftpd's defaults)
    // accept a TLS 1.3 session only once, and then refuse the data connections.
    long version = (tlsProtocols_ & kTls12) ? CURL_SSLVERSION_TLSv1_2 : CURL_SSLVERSION_TLSv1_3;
    version |= (tlsProtocols_ & kTls13) ? CURL_SSLVERSION_MAX_TLSv1_3 : CURL_SSLVERSION_MAX_TLSv1_2;
    curl_easy_setopt(h, CURLOPT_SSLVERSION, version);
    // The data connections resume the control connection's TLS session.
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 1L);
    trust.configure(h, check);
}

void FtpClient::afterLogon()
{
    if (tls_ && events.onSSLServerAuthentication && tlscheck_.outcome() != Trust::Outcome::None)
        events.onSSLServerAuthentication(tlscheck_.subject(), tlscheck_.issuer(), tlscheck_.status());
}

void FtpClient::raise(const std::string& message) const
{
    // A certificate refused in the handshake is the cause of the failure: the refusal says
    // why, and how to accept the certificate.
    if (tlscheck_.refused() && !std::exchange(refusalRaised_, true))
        throw FtpError(tlscheck_.refusal(), tlscheck_.advice(), ClientError::Cause::Untrusted);
    throw FtpError(message);
}

std::vector<std::string> FtpClient::renameCommands(const std::string& from, const std::string& to) const
{
    return {"RNFR " + from, "RNTO " + to};
}

std::vector<std::string> FtpClient::deleteCommands(const std::string& name) const { return {"DELE " + name}; }

std::vector<std::string> FtpClient::makeDirectoryCommands(const std::string& name) const { return {"MKD " + name}; }

} // namespace skpush
