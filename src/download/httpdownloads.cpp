// The HTTP download sets 1 to 3: the user's URLs into local files, with the shared
// credentials; the files may go up again on the FTP agenda.
#include "download/downloads.h"

#include "platform/files.h"

namespace skpush {

namespace {

const char* const kCredentials = "Download upload";

// A set's settings section, and the FTP agenda item that uploads its files.
struct DownloadSet {
    const char* settings;
    const char* uploadItem;
};
const DownloadSet kDownloadSets[] = {
    {"Downloadsettings", "dodownloadupload"},
    {"Downloadsettings2", "dodownloadupload2"},
    {"Downloadsettings3", "dodownloadupload3"},
};

std::string joined(const StringList& names)
{
    std::string out;
    for (const auto& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

} // namespace

void Downloads::downloadhttpfiles()
{
    RunState& st = run.st;
    const DownloadSet& set = kDownloadSets[st.httpdownloading2 ? 1 : st.httpdownloading3 ? 2 : 0];
    auto backtoagenda = [&] {
        st.httpdownloading = st.httpdownloading2 = st.httpdownloading3 = false;
        run.whatnextmail();
    };
    if (st.FilesList.empty() || st.remotefileslist.empty()) {
        run.Log("no files to download in setup");
        backtoagenda();
        return;
    }
    const std::string folder = run.flag(set.settings, "other directory use?")
                                   ? run.setting(set.settings, "other download directory")
                                   : st.location + nativeName("downloads\\");
    while (!st.FilesList.empty() && !run.closed()) {
        // The host writes as many URLs as names; names left without one end the set.
        if (st.remotefileslist.empty()) {
            const std::string unsent = "No URL for the local files " + joined(st.FilesList) + ": not downloaded";
            run.Log(unsent);
            run.record.error(unsent);
            st.FilesList.clear();
            break;
        }
        const std::string url = st.remotefileslist.front();
        const std::string name = st.FilesList.front();
        st.remotefileslist.erase(st.remotefileslist.begin());
        st.FilesList.erase(st.FilesList.begin());
        httpgetfile.Timeout = static_cast<int64_t>(st.httptimeout) * 100;
        run.Log("Downloading " + maskUrlSecrets(url));
        if (refusedname(folder, name, urlServer(url), url))
            continue;
        const std::string localFile = joinPath(folder, name);
        showfile(localFile, maskUrlSecrets(url));
        run.log.addfile(localFile);
        run.Log("To local file " + localFile);
        httpget(url, localFile, {run.setting(kCredentials, "username"), run.setting(kCredentials, "password")});
    }
    // One upload of the set's files, however many there are (each upload item sends them all).
    if (run.flag(set.settings, "do http uploads?")) {
        run.Log("Will do upload of these files...");
        st.ListBoxftptodo.push_back(set.uploadItem);
    }
    backtoagenda();
}

} // namespace skpush
