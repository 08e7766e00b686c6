// The web-file upload loops: the working lists go up one pair at a time, each file from a
// temporary local copy, under a temporary remote name when renaming is on, into its own
// remote directory where the settings give one.
#include "frame/keys.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "upload/mainserver.h"
#include "transfer/manifest.h"
#include "transfer/pieces.h"

#include <algorithm>

namespace skpush {

namespace {

const char* const kNoFileName = "nofilenameset.gif";
const char* const kHomePageGuarded =
    "Had failed to change directory, remote filename = index.html, so aborting this upload";

} // namespace

void MainServer::upload()
{
    if (usesftp)
        uploadfilessftp();
    else
        uploadfiles();
}

void MainServer::uploadfiles() { uploadloop(ftpclient, false); }

void MainServer::uploadfiles(FtpClient& client) { uploadloop(client, false); }

void MainServer::uploadfilessftp() { uploadloop(SFTPclient, true); }

void MainServer::uploadloop(RemoteClient& client, bool sftp)
{
    RunState& st = run.st;
    if (sendheartbeat)
        run.SendDataMessage(4, heartbeatText(run.now()));
    run.loadList(ListBoxwebcamfiles, "Web cam files to upload");
    st.nowdoingftpuploads = true;
    run.Log(sftp ? "Checking there are files to upload SFTP" : "Checking there are files to upload");
    if (st.FilesList.empty() || st.remotefileslist.empty()) {
        run.Log("No files to upload");
    } else {
        run.Log("There are more files to upload");
        // A run that is closing starts no further transfers.
        owndirectory.clear();
        forgetchanged(client, sftp);
        while (!st.FilesList.empty() && !st.remotefileslist.empty() && !run.closed())
            uploadone(client, sftp);
        // Nothing more is coming: what the client started early and was not asked for goes.
        client.expectUploads({});
        manifest.flush();
        run.Log("No more files to upload");
    }
    run.FTPIni().WriteString(keys::kWebOtherRemoteDir, keys::kDoThisUpload, "no");
    uploadinggroupedfiles = false;
    changewebcamdirthistime = false;
}

// The first pair of the working lists: the file goes up and leaves the lists.
void MainServer::uploadone(RemoteClient& client, bool sftp)
{
    RunState& st = run.st;
    const std::string P = st.FilesList.front();
    if (!fileExists(P)) {
        const std::string missing = "File does not exist " + P;
        run.Log(missing);
        run.record.transfer(RunRecord::Sent, client.serverAddress(), st.remotefileslist.front(), P, 0, missing);
        dropHeads(st);
        return;
    }
    run.view.setLocalFile(P);
    if (st.remotefileslist.front().empty())
        st.remotefileslist.front() = kNoFileName;
    const std::string R = st.remotefileslist.front();
    const std::string remote = renameit ? R + kTempSuffix : R;
    if (failedtochangedir && ishomepage(remote)) {
        dropHeads(st);
        run.Log(kHomePageGuarded);
        run.record.transfer(RunRecord::Sent, client.serverAddress(), R, P, 0, kHomePageGuarded);
        return;
    }
    // This file and those after it, while the session still stands where the list goes.
    client.expectUploads(upcoming(client, sftp));
    // A file in a directory of its own comes back to where the list is going (the web
    // directory, or a group's directory).
    const RemotePath listdir = client.remotePath();
    const bool changed =
        applyperfiledirectory(R, sftp ? UploadLoopKind::Sftp : UploadLoopKind::Ftp,
                              [&client](const std::string& dir) { client.changeDirectory(dir); });
    // Where the file lands, in its own directory too: a server that has these bytes there
    // already is left alone (and no copy is made).
    UploadManifest::Turn turn;
    if (manifest.unchanged(UploadManifest::placeOf(client, R), P, turn)) {
        dropHeads(st);
        reportskipped(run, client.serverAddress(), R, P);
        backtolistdir(client, changed, listdir);
        return;
    }
    // The copy is what goes up, so that the host may rewrite the file meanwhile. When no
    // copy can be made (a read-only folder), the file itself goes up.
    const TempCopy temp(P, copies);
    const std::string local = temp.made ? temp.path : P;
    // The size in bytes (64-bit: files past 2 GiB count in full), or 100 per file when the
    // size is not taken.
    int64_t size = 100;
    if (checkfilesize) {
        size = GetFileSize(local);
        if (size < 0) {
            run.Log("Cannot take the size of " + local);
            size = 100;
        }
    }
    progress.startfile(size, R);
    progress.transferstarts();
    if (sftp) {
        run.Log("SFTP Uploading " + local + " - >" + remote);
        run.view.setTrayImage(1);
    }
    errorflag = !tryclient([&] { client.Upload(local, remote); });
    dropHeads(st);
    const bool sent = !errorflag;
    // A file whose rename was refused went up, but it is not there under its name: it failed.
    if (sent && remote != R && !renameuploaded(client, remote, R))
        errorflag = true;
    // Only a file that is there under its name is listed as uploaded and counted.
    if (!errorflag) {
        st.totalbytes += size;
        run.log.addfile("Uploading " + P + " -> " + R);
        manifest.confirmed(turn, local, temp.made);
    }
    run.record.transfer(RunRecord::Sent, client.serverAddress(), R, P, sent ? std::max<int64_t>(GetFileSize(local), 0) : 0,
                        errorflag ? lastclienterror : "");
    backtolistdir(client, changed, listdir);
}

void MainServer::backtolistdir(RemoteClient& client, bool changed, const RemotePath& listdir)
{
    if (changed) {
        run.Log("Changing back to original dir for this file");
        tryReturn(client, listdir);
    }
}

// The uploads of the list from the current file on that go up beside this one (not the
// guarded home page, not files with a directory of their own), as they go if all goes as
// planned, up to `limit` of those that `keep` takes.
std::vector<PlannedUpload> MainServer::alongside(bool sftp, size_t limit,
                                                 const std::function<bool(const PlannedUpload&)>& keep)
{
    std::vector<PlannedUpload> plan;
    const RunState& st = run.st;
    const UploadLoopKind kind = sftp ? UploadLoopKind::Sftp : UploadLoopKind::Ftp;
    for (size_t i = 0; i < st.FilesList.size() && i < st.remotefileslist.size() && plan.size() < limit; ++i) {
        const std::string R = st.remotefileslist[i].empty() ? kNoFileName : st.remotefileslist[i];
        const std::string remote = renameit ? R + kTempSuffix : R;
        if (failedtochangedir && ishomepage(remote))
            continue;
        auto known = owndirectory.find(R);
        if (known == owndirectory.end())
            known = owndirectory.emplace(R, mayhaveowndirectory(R, kind)).first;
        if (known->second)
            continue;
        PlannedUpload p{st.FilesList[i], remote, R};
        if (!keep || keep(p))
            plan.push_back(std::move(p));
    }
    return plan;
}

// The uploads for the client to start early and to rename as soon as they are whole: only
// while renaming is on (so that nothing goes early under a final name), and not the files
// that will be skipped, most likely. The plan reaches well past the files a client keeps on
// their way (it bounds those itself), so that the files it leaves to their own call do not
// hold the others back.
std::vector<PlannedUpload> MainServer::upcoming(const RemoteClient& client, bool sftp)
{
    constexpr size_t kLookahead = 128;
    if (!renameit)
        return {};
    if (!manifest.on())
        return alongside(sftp, kLookahead);
    return alongside(sftp, kLookahead, [&](const PlannedUpload& p) {
        return !manifest.likelyunchanged(UploadManifest::placeOf(client, p.finalName), p.localFile);
    });
}

// Before the list goes up: the entries of the files that have changed since their last upload
// go in one write, not in one each just before the file goes.
void MainServer::forgetchanged(const RemoteClient& client, bool sftp)
{
    if (!manifest.on())
        return;
    std::vector<UploadManifest::Place> changed;
    for (const PlannedUpload& p : alongside(sftp, SIZE_MAX)) {
        UploadManifest::Place place = UploadManifest::placeOf(client, p.finalName);
        if (!manifest.likelyunchanged(place, p.localFile))
            changed.push_back(std::move(place));
    }
    manifest.forget(changed);
}

// A refused rename has been reported by the client as a refused upload is (logged, counted,
// recorded in "ftplog.txt"). Our file under its temporary name is removed from the server;
// the file under the name R stays as it was. Later files go up under their own names.
bool MainServer::renameuploaded(RemoteClient& client, const std::string& remote, const std::string& R,
                                std::string* failure)
{
    if (tryclient([&] { client.RenameFile(remote, R); }))
        return true;
    renameit = false;
    if (failure)
        *failure = lastclienterror;
    if (!run.closed()) {
        try {
            client.DeleteFile(remote);
        } catch (const ClientError& e) {
            run.Log("The temporary file " + remote + " stays on the server, its removal failed: " + e.what());
        }
    }
    return false;
}

} // namespace skpush
