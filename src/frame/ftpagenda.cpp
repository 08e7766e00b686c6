// The FTP agenda items that run on the main server session: each fills the working lists
// from the store, moves the session into the right remote directory, uploads, and moves back.
#include "frame/keys.h"
#include "frame/operations.h"
#include "frame/uploadform.h"
#include "platform/files.h"

namespace skpush {

namespace {

// Tries one directory change on a client; the error's message is logged.
bool tryChange(Tuploadform& f, RemoteClient& client, const std::string& dir)
{
    // Only ClientError is caught and logged; any other exception passes to the caller.
    try {
        client.changeDirectory(dir);
        return true;
    } catch (const ClientError& e) {
        f.Log(e.what());
        return false;
    }
}

// Back to where the session stood before an item changed into its directory: the same as
// ".." after one step down, and right also after "a/b" or an absolute directory.
bool tryReturn(Tuploadform& f, RemoteClient& client, const RemotePath& before)
{
    // Like tryChange, it turns only a ClientError into a logged false.
    try {
        client.goTo(before);
        return true;
    } catch (const ClientError& e) {
        f.Log(e.what());
        return false;
    }
}

// Store section and list keys for download/upload set 1 to 3, indexed by list - 1. A list outside
// 1 to 3 reads past the array.
struct DownloadUploadList {
    const char* settings;
    const char* localList;
    const char* remoteList;
};
const DownloadUploadList kDownloadUploadLists[] = {
    {"Downloadsettings", "Download upload local file new", "Download upload remote file new"},
    {"Downloadsettings2", "Download upload local file new2", "Download upload remote file new2"},
    {"Downloadsettings3", "Download upload local file new3", "Download upload remote file new3"},
};

// Local and remote list keys for grouped upload 1 to 3, and the key under "Grouped upload" that
// holds the group's directory.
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

// The remote list is copied to the view's upload list before the local list is loaded. The upload
// runs only when watchcwdfailed is false and watchcwdfailed2 is true.
void Operations::doupload()
{
    RunState& st = f.st;
    f.loadList(st.remotefileslist, "Remote Files new");
    st.ListBoxfilestoupload = st.remotefileslist;
    f.view.setFilesToUpload(st.ListBoxfilestoupload);
    f.loadList(st.FilesList, "Files new");
    if (!st.watchcwdfailed && st.watchcwdfailed2)
        f.upload();
}

// Replaces both lists with the single pair from "Manualupload" and uploads in the current
// directory, with no directory check.
void Operations::domanual()
{
    f.st.remotefileslist = {f.setting("Manualupload", "remotefilename")};
    f.st.FilesList = {f.setting("Manualupload", "filename")};
    f.upload();
}

// Does nothing unless the setting is exactly "yes". Each local name is prefixed with the folder:
// for example "a.txt" with the default becomes joinPath(location + "downloads", "a.txt").
void Operations::dodownloadupload(int list)
{
    const DownloadUploadList& l = kDownloadUploadLists[list - 1];
    if (f.setting(l.settings, "do http uploads?") != "yes")
        return;
    RunState& st = f.st;
    f.loadList(st.FilesList, l.localList);
    f.loadList(st.remotefileslist, l.remoteList);
    const std::string folder = f.setting(l.settings, "other directory use?") == "yes"
                                   ? f.setting(l.settings, "other download directory")
                                   : st.location + "downloads";
    for (std::string& e : st.FilesList)
        e = joinPath(folder, e);
    f.upload();
}

// Only group 1 can turn off the file-size check, and the check is set back to true at the end
// whatever it was before.
void Operations::dogrouped(int group)
{
    const Group& g = kGroups[group - 1];
    RunState& st = f.st;
    f.loadList(st.FilesList, g.localList);
    f.loadList(st.remotefileslist, g.remoteList);
    if (group == 1 && f.setting("Use 2nd ftp server for grouped", "no file size") == "yes")
        st.checkfilesize = false;
    st.errorflag = false;
    st.watchcwdfailed = false;
    const std::string D = f.setting("Grouped upload", g.dirKey);
    RemoteClient& client = f.mainclient();
    const RemotePath before = client.remotePath();
    // With an empty D, or a D equal to st.remotedir, the group uploads where the session stands
    // and nothing is returned from.
    const bool moves = !D.empty() && D != st.remotedir;
    bool entered = false;
    if (moves) {
        entered = tryChange(f, client, D);
        if (entered) {
            // Under SFTP, a successful change sets watchcwdfailed2.
            if (st.usesftp)
                st.watchcwdfailed2 = true;
        } else {
            // A failed change always sets errorflag. It blocks the upload only when watchcwd is
            // set; otherwise the files go to the current directory.
            st.errorflag = true;
            if (st.watchcwd)
                st.watchcwdfailed = true;
        }
    }
    if (!st.watchcwdfailed) {
        st.uploadinggroupedfiles = true;
        f.upload();
    }
    // Back exactly when the change into the group's directory succeeded; how the last file
    // went does not matter.
    if (entered) {
        if (tryReturn(f, client, before)) {
            if (st.usesftp)
                st.watchcwdfailed2 = true;
        } else if (st.usesftp) {
            st.errorflag = true;
            if (st.watchcwd)
                st.watchcwdfailed = true;
        }
    }
    st.checkfilesize = true;
}

// Both lists are rebuilt with one pair. With no backup directory set, the file is uploaded in the
// current directory.
void Operations::dobackupupload()
{
    RunState& st = f.st;
    st.FilesList.clear();
    st.remotefileslist.clear();
    st.watchcwdfailed = false;
    const std::string D = f.setting("New backup location", "ftp usedir name");
    RemoteClient& client = f.mainclient();
    const RemotePath before = client.remotePath();
    bool entered = false;
    if (!D.empty()) {
        entered = tryChange(f, client, D);
        if (!entered) {
            st.errorflag = true;
            if (st.watchcwd)
                st.watchcwdfailed = true;
        }
    }
    f.Log2("Databackup to new dir");
    st.FilesList = {f.setting("New backup location", "ftp usedir local name")};
    st.remotefileslist = {f.setting("New backup location", "ftp usedir remote name")};
    if (!st.watchcwdfailed)
        f.upload();
    // Returns only if the change succeeded; a failed return sets errorflag.
    if (entered && !tryReturn(f, client, before))
        st.errorflag = true;
}

// doingavextupload is what makes writelogfiles also write "ftpavextlog.txt" at the end of the run.
// st.remotedir is reset from "Connections" on every call.
void Operations::doextreme()
{
    RunState& st = f.st;
    st.doingavextupload = true;
    f.loadList(st.remotefileslist, "Remote Files extreme new");
    f.loadList(st.FilesList, "Files extreme new");
    f.Log2("Daily averages/extreme upload");
    st.remotedir = f.setting(keys::kConnections, "RemoteDir");
    RemoteClient& client = f.mainclient();
    const std::string T = f.setting("Week report", "upload date graphs remotedir text");
    // Needs both the "yes" flag and a non-empty directory. Then the graph lists are uploaded into
    // T, and the normal extreme lists are uploaded again after returning. Otherwise there is one
    // upload of the normal lists.
    if (f.setting("Week report", "upload date graphs remotedir") == "yes" && !T.empty()) {
        st.remotedir = T;
        f.Log("Doing daily averages/extreme upload to different remote directory");
        f.loadList(st.remotefileslist, "Remote Files extreme graph");
        f.loadList(st.FilesList, "Files extreme graph");
        st.doinguploadtodiffavextgraph = true;
        client.Interrupt();
        // A failed change is recorded, but the upload below still runs.
        if (!tryChange(f, client, st.remotedir)) {
            st.failedtochangedir = true;
            if (st.watchcwd)
                st.watchcwdfailed = true;
        }
    }
    f.upload();
    if (st.doinguploadtodiffavextgraph) {
        st.doinguploadtodiffavextgraph = false;
        f.Log("Changing back to original dir for this file");
        f.returntowebdir(client);
        f.loadList(st.remotefileslist, "Remote Files extreme new");
        f.loadList(st.FilesList, "Files extreme new");
        f.upload();
    }
}

// "index.wml" always comes first. After it come either the GIF graphs or the existing WBMP graphs,
// then whichever of "index1.wml" to "index10.wml" exist.
void Operations::dowapupload()
{
    RunState& st = f.st;
    const std::string& web = st.webfileslocation;
    st.FilesList = {web + "index.wml"};
    st.remotefileslist = {"index.wml"};
    auto add = [&st, &web](const std::string& name) {
        st.FilesList.push_back(web + name);
        st.remotefileslist.push_back(name);
    };
    const bool plotOnMain = f.setting("Lightening graph", "plot on main") == "yes";
    if (f.setting("WAP uploads", "wap gif upload") == "yes") {
        add("wapgraph.gif");
        add("wapgraph2.gif");
        if (plotOnMain && fileExists(web + "graphstrike2.gif"))
            add("wapstrike.gif");
    } else {
        // Suffix for the WBMP names: for example "3" gives "graphtemp3.wbmp" and
        // "graphwind3.wbmp".
        const std::string n = f.setting("Weather report email", "wapgraphfilenamenumber");
        std::vector<std::string> names = {"graphtemp" + n + ".wbmp", "graphwind" + n + ".wbmp"};
        if (plotOnMain)
            names.push_back("graphstrike" + n + ".wbmp");
        for (const auto& name : names)
            if (fileExists(web + name))
                add(name);
    }
    for (int k = 1; k <= 10; ++k) {
        const std::string name = "index" + std::to_string(k) + ".wml";
        if (fileExists(web + name))
            add(name);
    }
    // With a second WAP server, the lists built above go to logintowapftpserver and the main
    // session is not touched.
    if (f.setting("WAP uploads", "2nd server?") == "yes") {
        logintowapftpserver();
        return;
    }
    RemoteClient& client = f.mainclient();
    const RemotePath before = client.remotePath();
    st.failedtochangedir = false;
    try {
        // The old "index.wml" is deleted in the directory the session stands in, before the
        // change; a failure is only logged.
        client.DeleteFile("index.wml");
    } catch (const ClientError& e) {
        f.Log(e.what());
    }
    const std::string dir = f.setting("New wap location", "use this remote") == "yes"
                                ? f.setting("New wap location", "use this remote dir")
                                : "wap";
    // On a failed change nothing is uploaded and there is no return.
    if (!tryChange(f, client, dir)) {
        st.failedtochangedir = true;
        return;
    }
    f.upload();
    // A failure here goes to the error handler.
    client.goTo(before);
}

// remotecontrolfound stays true only if deleting "remotecontrol.txt" succeeds; abortprogram reads
// it to keep the modem connected. "Option to send" is written as "NO" and restored as "YES" only
// when deleting "remotecontrol2.txt" fails and the saved value was exactly "yes".
void Operations::remotecontrol()
{
    RunState& st = f.st;
    RemoteClient& client = f.mainclient();
    st.remotecontrolfound = true;
    try {
        client.DeleteFile("remotecontrol.txt");
    } catch (const ClientError& e) {
        st.remotecontrolfound = false;
        f.Log(e.what());
    }
    const std::string before = f.setting("Send Email", "Option to send");
    f.FTPIni().WriteString("Send Email", "Option to send", "NO");
    try {
        client.DeleteFile("remotecontrol2.txt");
    } catch (const ClientError& e) {
        if (before == "yes")
            f.FTPIni().WriteString("Send Email", "Option to send", "YES");
        f.Log(e.what());
    }
}

// A failure is only logged, so the item still ends normally.
void Operations::createwapdirectory()
{
    try {
        f.mainclient().MakeDirectory("wap");
    } catch (const ClientError& e) {
        // Already there, most likely: the rest of the agenda still runs.
        f.Log(e.what());
    }
}

} // namespace skpush
