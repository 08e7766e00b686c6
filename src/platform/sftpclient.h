// The SFTP client: one SSH connection serves every call until Logoff. Every host key is
// accepted; the log-on is by password, or by a PEM private-key file with an optional pass
// phrase. Uploads replace an existing file.
#pragma once

#include "platform/curlclient.h"

namespace skpush {

class SftpClient final : public CurlClient {
public:
    SftpClient();

    std::string SSHHost;
    uint16_t SSHPort = 22;
    std::string SSHUser;
    std::string SSHPassword;
    // Public-key log-on: the private-key file and its pass phrase (empty: none).
    bool usePublicKey = false;
    std::string SSHCertStore;
    std::string SSHCertStorePassword;


private:
    void beginSession() override;
    std::string dirUrl(const RemotePath& p) const override;
    void configure(CURL* h) override;
    CurlSession::Request folderRequest(const RemotePath& p) const override;
    std::vector<std::string> renameCommands(const std::string& from, const std::string& to) const override;
    std::vector<std::string> deleteCommands(const std::string& name) const override;
    std::vector<std::string> makeDirectoryCommands(const std::string& name) const override;
    bool commandsAfterChange() const override { return false; }
    void afterLogon() override;
    // A server of protocol version 3 answers a rename onto an existing name with a plain
    // failure; a missing old name or a refused permission has codes of its own.
    bool refusedForExistingName(const std::string& message) const override
    {
        return message.find("Operation failed") != std::string::npos;
    }
    [[noreturn]] void raise(const std::string& message) const override { throw SftpError(message); }
    // A name in the current folder as the commands take it: a quoted full path.
    std::string quotedPath(const std::string& name) const;

    uint16_t sessionPort_ = 22;
    std::string home_; // the log-on folder, as the server names it
};

} // namespace skpush
