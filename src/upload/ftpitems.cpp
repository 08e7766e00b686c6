// The FTP agenda items that run on the main server session: each fills the working lists
// from the store, moves the session into the right remote directory, uploads, and moves back.
#include "frame/keys.h"
#include "mail/mailkeys.h"
#include "platform/files.h"
#include "upload/mainserver.h"
#include "upload/otherservers.h"

#include <algorithm>

namespace skpush {

namespace {

// The store section of one download-upload set, with the keys of its local and remote name lists.
struct DownloadUploadList {
    const char* settings;
    const char* localList;
    const char* remoteList;
};
// Indexed by the set number minus one, so dodownloadupload takes 1 to 3 and set 2 reads
// "Downloadsettings2".
const DownloadUploadList kDownloadUploadLists[] = {
    {"Downloadsettings", "Download upload local file new", "Download upload remote file new"},
    {"Downloadsettings2", "Download upload local file new2", "Download upload remote file new2"},
    {"Downloadsettings3", "Download upload local file new3", "Download upload remote file new3"},
};

// One grouped upload: its two name lists and the key in "Grouped upload" that holds its remote
// directory.
struct Group {
    const char* localList;
    const char* remoteList;
    const char* dirKey;
};
const Group kGroups[] = {
    {"Grouped local filenames new", "Grouped remote filenames new", "remote directory"},
    {"Grouped local filenames2 new", "Grouped remote filenames2 new", "remote directory2"},
    {"Grouped local filenames3 new", "Grouped remote filenames3 new", "remote directory3"},
};

} // namespace

// The remote names are loaded and shown before the local list. The files go up only when
// watchcwdfailed is clear and watchcwdfailed2 is set; otherwise notuploaded logs and records them
// without sending anything.
void MainServer::doupload()
{
    RunState& st = run.st;
    run.loadList(st.remotefileslist, "Remote Files new");
    run.view.setFilesToUpload(st.remotefileslist);
    run.loadList(st.FilesList, "Files new");
    if (!watchcwdfailed && watchcwdfailed2)
        upload();
    else
        notuploaded();
}

void MainServer::notuploaded()
{
    const RunState& st = run.st;
    // Only whole pairs count: 3 local paths and 2 remote names give 2 logged and recorded files.
    const size_t n = std::min(st.FilesList.size(), st.remotefileslist.size());
    if (n == 0)
        return;
    // changefailure holds the last refused change in words; the fixed text stands in only when
    // nothing was kept.
    const std::string why = changefailure.empty() ? "Change to remote Dir failed" : changefailure;
    for (size_t i = 0; i < n; ++i) {
        run.Log("Not uploaded, the remote directory could not be entered: " + st.FilesList[i] + " -> " +
                st.remotefileslist[i]);
        run.record.transfer(RunRecord::Sent, mainclient().serverAddress(), st.remotefileslist[i], st.FilesList[i], 0,
                            why);
    }
    if (run.log.ftplogexists()) {
        // The error count goes up by one for the whole item, not once per file; the line names the
        // number, e.g. "2 files not uploaded".
        run.log.incrementerrorcount();
        run.log.appendftplogerror("Error " + why + "; " + std::to_string(n) + (n == 1 ? " file" : " files") + " not uploaded");
    }
}

void MainServer::domanual()
{
    // A single pair from the "Manualupload" settings replaces whatever the working lists held.
    run.st.remotefileslist = {run.setting("Manualupload", "remotefilename")};
    run.st.FilesList = {run.setting("Manualupload", "filename")};
    upload();
}

void MainServer::dodownloadupload(int list)
{
    const DownloadUploadList& l = kDownloadUploadLists[list - 1];
    // A set that is not switched on returns before the working lists are touched.
    if (run.setting(l.settings, "do http uploads?") != "yes")
        return;
    RunState& st = run.st;
    run.loadList(st.FilesList, l.localList);
    run.loadList(st.remotefileslist, l.remoteList);
    const std::string folder = run.setting(l.settings, "other directory use?") == "yes"
                                   ? run.setting(l.settings, "other download directory")
                                   : st.location + "downloads";
    // The set's local names came from the store: one that would leave the folder was not
    // downloaded, and nothing outside the folder goes up under its name.
    for (size_t i = 0; i < st.FilesList.size();) {
        // A kept name becomes a path in the downloads folder and the index moves on. A refused one
        // is removed instead, so the index stays and the next name slides into place.
        if (staysInFolder(st.FilesList[i])) {
            st.FilesList[i] = joinPath(folder, st.FilesList[i]);
            ++i;
            continue;
        }
        const std::string refused = "Not uploaded: the local name " + st.FilesList[i] + " would leave the folder " + folder;
        run.Log(refused);
        // The remote list may be shorter than the local one; the record then carries an empty
        // remote name.
        const std::string remote = i < st.remotefileslist.size() ? st.remotefileslist[i] : std::string();
        run.record.transfer(RunRecord::Sent, mainclient().serverAddress(), remote, st.FilesList[i], 0, refused);
        st.FilesList.erase(st.FilesList.begin() + static_cast<std::ptrdiff_t>(i));
        // Both lists lose the same position, so the pairs after it stay matched. With
        // ["a","x","c"] / ["A","X","C"] and "x" refused, "c" is checked next, still paired with
        // "C".
        if (i < st.remotefileslist.size())
            st.remotefileslist.erase(st.remotefileslist.begin() + static_cast<std::ptrdiff_t>(i));
    }
    upload();
}

void MainServer::dogrouped(int group)
{
    const Group& g = kGroups[group - 1];
    RunState& st = run.st;
    run.loadList(st.FilesList, g.localList);
    run.loadList(st.remotefileslist, g.remoteList);
    // Only group 1 can switch off the file-size check; it is switched back on at the end of the
    // item, whatever happened.
    if (group == 1 && run.setting("Use 2nd ftp server for grouped", "no file size") == "yes")
        checkfilesize = false;
    errorflag = false;
    watchcwdfailed = false;
    const std::string D = run.setting("Grouped upload", g.dirKey);
    RemoteClient& client = mainclient();
    const RemotePath before = client.remotePath();
    bool entered = false;
    // There is no change when the group names no directory or names the one the session already
    // uses, and then there is no return either.
    if (!D.empty() && D != remotedir) {
        entered = tryChange(client, D);
        if (!entered)
            changefailed(errorflag);
        else if (usesftp)
            watchcwdfailed2 = true;
    }
    // The loop is skipped when watchcwdfailed was set, whether by changefailed or earlier.
    if (!watchcwdfailed) {
        uploadinggroupedfiles = true;
        upload();
    }
    // Back exactly when the change into the group's directory succeeded; how the last file
    // went does not matter.
    if (entered) {
        // In FTP mode a refused return is only logged by tryReturn; only in SFTP mode does it go
        // through changefailed.
        if (tryReturn(client, before)) {
            if (usesftp)
                watchcwdfailed2 = true;
        } else if (usesftp) {
            changefailed(errorflag);
        }
    }
    checkfilesize = true;
}

void MainServer::dobackupupload()
{
    RunState& st = run.st;
    // The lists are emptied before the change of directory and filled with the single backup pair
    // only after it.
    st.FilesList.clear();
    st.remotefileslist.clear();
    watchcwdfailed = false;
    const std::string D = run.setting("New backup location", "ftp usedir name");
    RemoteClient& client = mainclient();
    const RemotePath before = client.remotePath();
    bool entered = false;
    if (!D.empty()) {
        entered = tryChange(client, D);
        if (!entered)
            changefailed(errorflag);
    }
    run.Log2("Databackup to new dir");
    st.FilesList = {run.setting("New backup location", "ftp usedir local name")};
    st.remotefileslist = {run.setting("New backup location", "ftp usedir remote name")};
    if (!watchcwdfailed)
        upload();
    // A refused return does not fail the upload already made; it only sets errorflag.
    if (entered && !tryReturn(client, before))
        errorflag = true;
}

void MainServer::doextreme()
{
    RunState& st = run.st;
    // doingavextupload is set here and is not cleared by this method.
    st.doingavextupload = true;
    run.loadList(st.remotefileslist, "Remote Files extreme new");
    run.loadList(st.FilesList, "Files extreme new");
    run.Log2("Daily averages/extreme upload");
    // remotedir starts from the web directory setting for each run of the item, so a graph
    // directory from an earlier run does not carry over.
    remotedir = run.setting(keys::kConnections, "RemoteDir");
    RemoteClient& client = mainclient();
    const std::string T = run.setting("Week report", "upload date graphs remotedir text");
    // With a graph directory, two passes run: the graph lists go up in that directory, then the
    // client returns to the web directory and the ordinary extreme lists go up.
    if (run.setting("Week report", "upload date graphs remotedir") == "yes" && !T.empty()) {
        remotedir = T;
        run.Log("Doing daily averages/extreme upload to different remote directory");
        run.loadList(st.remotefileslist, "Remote Files extreme graph");
        run.loadList(st.FilesList, "Files extreme graph");
        doinguploadtodiffavextgraph = true;
        client.Interrupt();
        // The first pass runs even when this change is refused; the refusal is booked against
        // failedtochangedir.
        if (!tryChange(client, remotedir))
            changefailed(failedtochangedir);
    }
    upload();
    if (doinguploadtodiffavextgraph) {
        doinguploadtodiffavextgraph = false;
        run.Log("Changing back to original dir for this file");
        returntowebdir(client);
        run.loadList(st.remotefileslist, "Remote Files extreme new");
        run.loadList(st.FilesList, "Files extreme new");
        upload();
    }
}

void MainServer::dowapupload()
{
    RunState& st = run.st;
    const std::string& web = st.webfileslocation;
    st.FilesList = {web + "index.wml"};
    st.remotefileslist = {"index.wml"};
    auto add = [&st, &web](const std::string& name) {
        st.FilesList.push_back(web + name);
        st.remotefileslist.push_back(name);
    };
    const bool plotOnMain = run.setting("Lightening graph", "plot on main") == "yes";
    // The GIF names are added without checking that the files exist; the WBMP names and the
    // numbered index pages are added only when present.
    if (run.setting("WAP uploads", "wap gif upload") == "yes") {
        add("wapgraph.gif");
        add("wapgraph2.gif");
        if (plotOnMain && fileExists(web + "graphstrike2.gif"))
            add("wapstrike.gif");
    } else {
        const std::string n = run.setting(mailkeys::kReportEmail, "wapgraphfilenamenumber");
        std::vector<std::string> names = {"graphtemp" + n + ".wbmp", "graphwind" + n + ".wbmp"};
        if (plotOnMain)
            names.push_back("graphstrike" + n + ".wbmp");
        for (const auto& name : names)
            if (fileExists(web + name))
                add(name);
    }
    // index1.wml to index10.wml are probed one by one, and gaps are allowed: index3 without index2
    // still goes.
    for (int k = 1; k <= 10; ++k) {
        const std::string name = "index" + std::to_string(k) + ".wml";
        if (fileExists(web + name))
            add(name);
    }
    // The lists just built are left for the WAP server's log-on, which uploads them on its own
    // client; the main session is not touched.
    if (OtherServers::wapuploadstoserver(run.settings)) {
        run.subs.otherservers->logintowapftpserver();
        return;
    }
    RemoteClient& client = mainclient();
    const RemotePath before = client.remotePath();
    failedtochangedir = false;
    // The old index.wml is deleted in the folder the session stands in, before the change into the
    // WAP directory.
    deleteremote(client, "index.wml");
    const std::string dir = run.setting("New wap location", "use this remote") == "yes"
                                ? run.setting("New wap location", "use this remote dir")
                                : "wap";
    if (!tryChange(client, dir)) {
        failedtochangedir = true;
        // No change was made, so there is nothing to go back from.
        return;
    }
    upload();
    // A failure here goes to the error handler.
    client.goTo(before);
}

void MainServer::remotecontrol()
{
    RemoteClient& client = mainclient();
    // remotecontrolfound is set exactly when remotecontrol.txt could be deleted.
    run.st.remotecontrolfound = deleteremote(client, "remotecontrol.txt");
    const std::string before = run.setting("Send Email", "Option to send");
    // "Option to send" is switched off first. It is turned back on (written as "YES") only when it
    // read "yes" and remotecontrol2.txt could not be deleted, so a deleted remotecontrol2.txt
    // leaves e-mail off.
    run.FTPIni().WriteString("Send Email", "Option to send", "NO");
    if (!deleteremote(client, "remotecontrol2.txt") && before == "yes")
        run.FTPIni().WriteString("Send Email", "Option to send", "YES");
}

bool MainServer::deleteremote(RemoteClient& client, const std::string& name)
{
    // The manifest entry goes even when the delete is refused, so the next upload to that place is
    // not skipped as unchanged.
    manifest.forget(UploadManifest::placeOf(client, name));
    return tryclient([&] { client.DeleteFile(name); });
}

void MainServer::createwapdirectory()
{
    // Already there, most likely: a refusal is logged and the rest of the agenda still runs.
    tryclient([this] { mainclient().MakeDirectory("wap"); });
}

} // namespace skpush
