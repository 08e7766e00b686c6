// The FTP and FTPS client: one logged-on control connection serves every call until Logoff.
#pragma once

#include "platform/curlclient.h"

namespace skpush {

enum class FtpTls { None, Explicit, Automatic };

class FtpClient final : public CurlClient {
public:
    FtpClient();

    // Settings; they take effect at the next log-on.
    std::string RemoteHost;
    uint16_t RemotePort = 21;
    std::string User;
    std::string Password;
    bool Passive = false;
    // Automatic: explicit TLS on port 21, TLS from the first byte on any other port.
    FtpTls SSLStartMode = FtpTls::None;
    // Binary (image) or text (ASCII) transfers; read at each transfer. In text mode every line
    // of a file goes with one CR LF, whether it ends in LF or CR LF on disk.
    bool Binary = true;

    // "name=value" settings of the connection. Known: ReuseSSLSessionInDI and
    // ReusePISSLSessionInDI (the data connections resume the control connection's TLS
    // session), SSLEnabledProtocols (the TLS versions, as a sum of 3072 for TLS 1.2 and 12288
    // for TLS 1.3; older versions are never offered; TLS 1.2 until set) and
    // UseRemoteHostAddressForPassive (data connections go to the control connection's host,
    // whatever address the server announces). Anything else is an error.
    void Config(const std::string& setting);
    // The check of the server's certificate at the last log-on.
    const Trust::Check& certificate() const { return tlscheck_; }
    std::string serverAddress() const override
    {
        return serverUrl(SSLStartMode == FtpTls::None ? "ftp" : "ftps", RemoteHost, RemotePort);
    }
    std::string logonUser() const override { return User; }


private:
    void beginSession() override;
    std::string dirUrl(const RemotePath& p) const override;
    void configure(CURL* h, Trust::Check& check) override;
    void startCheck(Trust::Check& check) const override { check.reset(sessionHost_, sessionPort_); }
    std::vector<std::string> renameCommands(const std::string& from, const std::string& to) const override;
    std::vector<std::string> deleteCommands(const std::string& name) const override;
    std::vector<std::string> makeDirectoryCommands(const std::string& name) const override;
    bool commandsAfterChange() const override { return true; }
    // What servers take at the least: a command line of 512 bytes (the buffer of several
    // common servers), CR LF included. A longer one may be split by the server into two
    // commands, each answered, which leaves the replies out of step.
    size_t maxCommandLine() const override { return 512; }
    bool telnetLine() const override { return true; }
    void afterLogon() override;
    bool textUploads() const override { return !Binary; }
    // The server took RNFR (the old name is there) and refused RNTO.
    bool refusedForExistingName(const CurlSession& s, const std::string&) const override
    {
        return s.failedCommand().rfind("RNTO ", 0) == 0;
    }
    [[noreturn]] void raise(const std::string& message) const override;

    bool tls_ = false;
    bool passive_ = false; // the data connections of the session: passive (or active)
    uint16_t sessionPort_ = 21;
    long tlsProtocols_ = 3072;
    // A refused certificate is reported once, by the first error raised after it.
    mutable bool refusalRaised_ = false;
};

} // namespace skpush
