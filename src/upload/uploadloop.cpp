// The web-file upload loops: the working lists go up one pair at a time, each file from a
// temporary local copy, under a temporary remote name when renaming is on, into its own
// remote directory where the settings give one.
#include "frame/keys.h"
#include "frame/uploadform.h"
#include "platform/files.h"
#include "upload/perfiledirs.h"

#include <algorithm>
#include <climits>
#include <filesystem>

namespace skpush {

namespace {

const char* const kTempSuffix = "temp";
const char* const kNoFileName = "nofilenameset.gif";
// The names the home-page guard keeps out of a directory the session failed to enter.
const char* const kHomePages[] = {"index.html", "index.htmltemp", "index.htm", "index.htmtemp"};

void dropHeads(RunState& st)
{
    st.FilesList.erase(st.FilesList.begin());
    st.remotefileslist.erase(st.remotefileslist.begin());
}

// The temporary copy of a file, removed when the file's turn ends whatever the outcome (also
// what a copy that failed half-way left behind).
struct TempCopy {
    std::string path;
    bool made = false;
    explicit TempCopy(const std::string& from) : path(from + kTempSuffix)
    {
        std::error_code ec;
        made = std::filesystem::copy_file(from, path, std::filesystem::copy_options::overwrite_existing, ec);
    }
    ~TempCopy()
    {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    TempCopy(const TempCopy&) = delete;
    TempCopy& operator=(const TempCopy&) = delete;
};

} // namespace

void Tuploadform::upload()
{
    if (st.usesftp)
        uploadfilessftp();
    else
        uploadfiles();
}

void Tuploadform::uploadfiles() { uploadloop(false); }

void Tuploadform::uploadfilessftp() { uploadloop(true); }

void Tuploadform::uploadloop(bool sftp)
{
    RemoteClient& client = sftp ? static_cast<RemoteClient&>(SFTPclient) : ftpclient;
    if (st.sendheartbeat)
        SendDataMessage(4, heartbeatText(now()));
    loadList(st.ListBoxwebcamfiles, "Web cam files to upload");
    st.nowdoingftpuploads = true;
    Log(sftp ? "Checking there are files to upload SFTP" : "Checking there are files to upload");
    if (st.FilesList.empty() || st.remotefileslist.empty()) {
        Log("No files to upload");
    } else {
        Log("There are more files to upload");
        while (!st.FilesList.empty() && !st.remotefileslist.empty()) {
            // A run that is closing starts no further transfers.
            if (closed())
                break;
            const std::string P = st.FilesList.front();
            if (!fileExists(P)) {
                Log("File does not exist " + P);
                dropHeads(st);
                continue;
            }
            // The copy is what goes up, so that the host may rewrite the file meanwhile. When
            // no copy can be made (a read-only folder), the file itself goes up.
            const TempCopy temp(P);
            const std::string local = temp.made ? temp.path : P;
            st.localfile = P;
            view.setLocalFile(P);
            if (st.checkfilesize) {
                const int64_t size = GetFileSize(local);
                if (size < 0)
                    Log("Cannot take the size of " + local);
                else
                    st.ProgressGaugeMax = static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
            } else {
                st.ProgressGaugeMax = 100;
            }
            st.totalbytes += st.ProgressGaugeMax;
            if (st.remotefileslist.front().empty())
                st.remotefileslist.front() = kNoFileName;
            const std::string R = st.remotefileslist.front();
            const std::string remote = st.renameit ? R + kTempSuffix : R;
            st.oldremotefile = R;
            view.setProgress(0);
            st.remotefile = R;
            view.setRemoteFile(R);
            const std::string line = "Uploading " + P + " -> " + R;
            st.Memofiles.push_back(line);
            view.filesAdded(line);
            if (st.failedtochangedir && std::find(std::begin(kHomePages), std::end(kHomePages), remote) !=
                                            std::end(kHomePages)) {
                dropHeads(st);
                Log("Had failed to change directory, remote filename = index.html, so aborting this upload");
                continue;
            }
            // A file in a directory of its own comes back to where the list is going (the web
            // directory, or a group's directory).
            const RemotePath listdir = client.remotePath();
            const bool changed = applyperfiledirectory(
                *this, R, sftp ? UploadLoopKind::Sftp : UploadLoopKind::Ftp,
                [&client](const std::string& dir) { client.changeDirectory(dir); });
            st.oldbytestime = loop.clock().ticks();
            if (sftp) {
                Log("SFTP Uploading " + local + " - >" + remote);
                view.setTrayImage(1);
            }
            st.errorflag = false;
            try {
                client.Upload(local, remote);
            } catch (const ClientError& e) {
                st.errorflag = true;
                Log(e.what());
            }
            dropHeads(st);
            if (st.renameit && !st.errorflag) {
                try {
                    client.RenameFile(remote, R);
                } catch (const ClientError& e) {
                    // The file stays under its temporary name; later files go up under their
                    // own names.
                    st.renameit = false;
                    st.errorflag = true;
                    Log(e.what());
                }
            }
            if (changed) {
                Log("Changing back to original dir for this file");
                try {
                    client.goTo(listdir);
                } catch (const ClientError& e) {
                    Log(e.what());
                }
            }
        }
        Log("No more files to upload");
    }
    FTPIni().WriteString(keys::kWebOtherRemoteDir, keys::kDoThisUpload, "no");
    st.uploadinggroupedfiles = false;
    st.changewebcamdirthistime = false;
}

} // namespace skpush
