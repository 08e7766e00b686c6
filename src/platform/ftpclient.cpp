#include "platform/ftpclient.h"

namespace skpush {

namespace {

std::string hostForUrl(const std::string& host)
{
    return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

// The check result of a certificate in words: the common ones by name, others by number.
std::string certificateStatus(long code)
{
    struct Known {
        long code;
        const char* text;
    };
    static const Known kKnown[] = {
        {0, "certificate OK"},
        {10, "certificate has expired"},
        {18, "self-signed certificate"},
        {19, "self-signed certificate in certificate chain"},
        {20, "unable to get local issuer certificate"},
        {21, "unable to verify the first certificate"},
        {62, "host name mismatch"},
    };
    for (const Known& k : kKnown)
        if (k.code == code)
            return k.text;
    return code < 0 ? "certificate not checked" : "certificate check failed (" + std::to_string(code) + ")";
}

} // namespace

FtpClient::FtpClient() = default;

void FtpClient::Config(const std::string& setting)
{
    const std::string name = setting.substr(0, setting.find('='));
    static const char* const kKnown[] = {"ReusePISSLSessionInDI", "ReuseSSLSessionInDI", "SSLEnabledProtocols",
                                         "UseRemoteHostAddressForPassive"};
    for (const char* k : kKnown)
        if (name == k)
            return;
    throw FtpError("Unknown configuration setting: " + name);
}

void FtpClient::beginSession()
{
    checkValue(nullptr, "The host name", RemoteHost);
    checkValue("USER", "The user name", User);
    checkValue("PASS", "The password", Password, true);
    sessionHost_ = RemoteHost;
    sessionPort_ = RemotePort;
    tls_ = SSLStartMode != FtpTls::None;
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

void FtpClient::configure(CURL* h)
{
    configureCommon(h);
    const long t = static_cast<long>(TimeoutSeconds > 0 ? TimeoutSeconds : 300);
    curl_easy_setopt(h, CURLOPT_USERNAME, User.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, Password.c_str());
    curl_easy_setopt(h, CURLOPT_ACCEPTTIMEOUT_MS, t * 1000);
    curl_easy_setopt(h, CURLOPT_FTPPORT, Passive ? nullptr : "-");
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
    // libcurl before 8.0 starts no TLS on an active data connection: there only the control
    // connection is protected (PROT C).
    const bool clearActiveData = !Passive && curl_version_info(CURLVERSION_NOW)->version_num < 0x080000;
    long useSsl = CURLUSESSL_NONE;
    if (SSLStartMode != FtpTls::None)
        useSsl = clearActiveData ? CURLUSESSL_CONTROL : CURLUSESSL_ALL;
    if (!explicitTls && useSsl == CURLUSESSL_ALL)
        useSsl = CURLUSESSL_NONE; // TLS from the first byte; the data connections follow it
    curl_easy_setopt(h, CURLOPT_USE_SSL, useSsl);
    curl_easy_setopt(h, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Every server certificate is accepted; the data connections resume the control
    // connection's TLS session, which many servers demand.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 1L);
}

void FtpClient::afterLogon()
{
    if (!tls_ || !events.onSSLServerAuthentication)
        return;
    std::string subject, issuer;
    for (const auto& [k, v] : session_.certInfo()) {
        if (k == "Subject")
            subject = v;
        else if (k == "Issuer")
            issuer = v;
    }
    events.onSSLServerAuthentication(subject, issuer, certificateStatus(session_.verifyResult()));
}

std::vector<std::string> FtpClient::renameCommands(const std::string& from, const std::string& to) const
{
    return {"RNFR " + from, "RNTO " + to};
}

std::vector<std::string> FtpClient::deleteCommands(const std::string& name) const { return {"DELE " + name}; }

std::vector<std::string> FtpClient::makeDirectoryCommands(const std::string& name) const { return {"MKD " + name}; }

} // namespace skpush
