#include "platform/sftpclient.h"

namespace skpush {

SftpClient::SftpClient() = default;

void SftpClient::beginSession()
{
    checkValue(nullptr, "The host name", SSHHost);
    checkValue(nullptr, "The user name", SSHUser);
    sessionHost_ = SSHHost;
    sessionPort_ = SSHPort;
}

std::string SftpClient::dirUrl(const RemotePath& p) const
{
    const std::string host =
        sessionHost_.find(':') != std::string::npos && sessionHost_.front() != '[' ? "[" + sessionHost_ + "]" : sessionHost_;
    std::string url = "sftp://" + host + ":" + std::to_string(sessionPort_) + (p.absolute() ? "/" : "/~/");
    for (const auto& part : p.parts())
        url += urlEncodeSegment(part) + "/";
    return url;
}

void SftpClient::configure(CURL* h)
{
    configureCommon(h);
    curl_easy_setopt(h, CURLOPT_USERNAME, SSHUser.c_str());
    if (usePublicKey) {
        curl_easy_setopt(h, CURLOPT_SSH_AUTH_TYPES, static_cast<long>(CURLSSH_AUTH_PUBLICKEY));
        curl_easy_setopt(h, CURLOPT_SSH_PRIVATE_KEYFILE, SSHCertStore.c_str());
        // An empty public-key name: the key is taken from the private-key file.
        curl_easy_setopt(h, CURLOPT_SSH_PUBLIC_KEYFILE, "");
        curl_easy_setopt(h, CURLOPT_KEYPASSWD, SSHCertStorePassword.empty() ? nullptr : SSHCertStorePassword.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, nullptr);
    } else {
        curl_easy_setopt(h, CURLOPT_SSH_AUTH_TYPES,
                         static_cast<long>(CURLSSH_AUTH_PASSWORD | CURLSSH_AUTH_KEYBOARD));
        curl_easy_setopt(h, CURLOPT_PASSWORD, SSHPassword.c_str());
        curl_easy_setopt(h, CURLOPT_SSH_PRIVATE_KEYFILE, nullptr);
    }
    curl_easy_setopt(h, CURLOPT_NEW_FILE_PERMS, 0644L);
    curl_easy_setopt(h, CURLOPT_NEW_DIRECTORY_PERMS, 0755L);
}

// A folder is proven by reading its listing. The log-on folder's name comes with it (the
// library answers "pwd" itself), for the commands, which take full paths.
CurlSession::Request SftpClient::folderRequest(const RemotePath& p) const
{
    CurlSession::Request r;
    r.url = dirUrl(p);
    r.dirlist = true;
    r.quote = {"pwd"};
    return r;
}

void SftpClient::afterLogon()
{
    // 257 "/home/station/" is current directory.
    const std::string& reply = session_.lastReply();
    const size_t open = reply.find('"');
    const size_t close = reply.rfind('"');
    home_.clear();
    if (reply.rfind("257 ", 0) == 0 && open != std::string::npos && close > open)
        home_ = reply.substr(open + 1, close - open - 1);
    while (home_.size() > 1 && home_.back() == '/')
        home_.pop_back();
}

std::string SftpClient::quotedPath(const std::string& name) const
{
    // The name may carry a folder part of its own, relative to the current folder or absolute.
    const RemotePath full = cwd_.changedTo(name);
    std::string path = full.absolute() ? "" : (home_ == "/" ? "" : home_);
    for (const auto& part : full.parts())
        path += "/" + part;
    if (path.empty())
        path = "/";
    std::string q = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\')
            q += '\\';
        q += c;
    }
    return q + "\"";
}

std::vector<std::string> SftpClient::renameCommands(const std::string& from, const std::string& to) const
{
    return {"rename " + quotedPath(from) + " " + quotedPath(to)};
}

std::vector<std::string> SftpClient::deleteCommands(const std::string& name) const
{
    return {"rm " + quotedPath(name)};
}

std::vector<std::string> SftpClient::makeDirectoryCommands(const std::string& name) const
{
    return {"mkdir " + quotedPath(name)};
}

} // namespace skpush
