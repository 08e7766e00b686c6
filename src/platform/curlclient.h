// The part of the FTP and FTPS client that runs on libcurl: one easy handle that keeps its
// connection between requests, the URLs of the current folder, and commands sent around a
// request.
#pragma once

#include "platform/curlsession.h"
#include "platform/remoteclient.h"

#include <string>
#include <vector>

namespace skpush {

class CurlClient : public RemoteClient {
public:
    void Interrupt() override { session_.interrupt(); }

protected:
    CurlClient();
    virtual std::string dirUrl(const RemotePath& p) const = 0;
    virtual void configure(CURL* h) = 0;
    // The request that proves the folder is there (and, on a fresh connection, logs on).
    virtual CurlSession::Request folderRequest(const RemotePath& p) const;
    virtual std::vector<std::string> renameCommands(const std::string& from, const std::string& to) const = 0;
    virtual std::vector<std::string> deleteCommands(const std::string& name) const = 0;
    virtual std::vector<std::string> makeDirectoryCommands(const std::string& name) const = 0;
    // Whether commands go after the change into the folder or before it (for protocols
    // whose commands name full paths).
    virtual bool commandsAfterChange() const = 0;
    // Whether a refused rename was refused because the new name exists (and not, say,
    // because the old one does not): only then is the existing file removed.
    virtual bool refusedForExistingName(const std::string& message) const = 0;

    void configureCommon(CURL* h);
    // The URL of a file, in the folder its name gives (relative to the current one).
    std::string fileUrl(const std::string& name) const;

    CurlSession session_;

private:
    void openSession(const RemotePath& p) override;
    void closeSession() override { session_.close(); }
    void abandonSession() override { session_.abandon(); }
    bool busy() const override { return session_.busy(); }
    void enterFolder(const RemotePath& p) override;
    void sendFile(std::FILE* in, int64_t size, const std::string& remoteFile) override;
    void receiveFile(const std::string& remoteFile, std::FILE* out) override;
    void renameFile(const std::string& from, const std::string& to) override;
    void deleteFile(const std::string& name) override { commands(deleteCommands(name)); }
    void makeDirectory(const std::string& name) override { commands(makeDirectoryCommands(name)); }
    bool connectionLost() const override;
    bool stoppedByRun() const override { return session_.stoppedByRun(); }
    int lastErrorCode() const override { return static_cast<int>(lastRc_); }

    // Runs a request on the session; throws the server's or the library's reason when it
    // fails.
    void perform(const CurlSession::Request& r);
    // Commands without a transfer, in the current folder; throws at the first refused one.
    void commands(const std::vector<std::string>& cmds);

    CURLcode lastRc_ = CURLE_OK;
};

} // namespace skpush
