// Per-file remote directories: the webcam override, the named groups and the custom sets.
#include "upload/perfiledirs.h"

#include "frame/keys.h"
#include "platform/store.h"
#include "platform/transfer.h"
#include "upload/mainserver.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace skpush {

namespace {

// The webcam override, in section keys::kWebOtherRemoteDir.
constexpr const char* kWebcamDirectory = "directory";
constexpr const char* kWebcamUse = "use";

// The custom sets of freely named files. Set A numbers its entries 5 to 40 and writes the
// number before the key with no blank after it; set B numbers them 1 to 40 and writes the
// number after the key. Set B's directory keys are those of the named groups, so its entry
// 17 shares "remote dir name 17" with the first group.
struct CustomSet {
    int first, last;
    bool numberFirst;
    const char* fileKey;
    const char* dirKey;
    const char* useKey;

    std::string key(const char* base, int i) const
    {
        return numberFirst ? std::to_string(i) + base : base + std::to_string(i);
    }
};

constexpr CustomSet kCustomSets[] = {
    {5, 40, true, "remote file name 25", "remote dir name 25", "use different remote 25"},
    {1, 40, false, "remote file name ", "remote dir name ", "use different remote wx"},
};

constexpr const char* kWebcamMessage = "Changing to new remote directory for webcamfile ";
constexpr const char* kFileMessage = "Changing to new remote directory for this file";

constexpr const char* kGif = ".gif";
constexpr const char* kJpg = ".jpg";

// A group of base names, each standing for base + ".gif" and base + ".jpg" in the FTP loop;
// the SFTP loop matches the ".gif" names only.
PerFileGroup bothEndings(std::initializer_list<const char*> bases, const char* flagKey, const char* dirKey)
{
    PerFileGroup g{{}, {}, flagKey, dirKey};
    for (const char* b : bases) {
        g.ftpNames.push_back(std::string(b) + kGif);
        g.ftpNames.push_back(std::string(b) + kJpg);
        g.sftpNames.push_back(std::string(b) + kGif);
    }
    return g;
}

// A group of names given one by one, for each loop.
PerFileGroup listed(std::vector<std::string> ftp, std::vector<std::string> sftp, const char* flagKey,
                    const char* dirKey)
{
    return PerFileGroup{std::move(ftp), std::move(sftp), flagKey, dirKey};
}

// A group of names given one by one, the same for both loops.
PerFileGroup same(const std::vector<std::string>& names, const char* flagKey, const char* dirKey)
{
    return PerFileGroup{names, names, flagKey, dirKey};
}

std::vector<PerFileGroup> buildGroups()
{
    return {
        bothEndings({"autoscalewindbaro", "autoscaletemphum", "autoscaleextra1", "autoscaleextra2",
                     "autoscaleextra3", "autoscaleextra4", "autoscaleextra5"},
                    "use different remote17", "remote dir name 17"),
        bothEndings({"alltimerecords", "alltimerecordsmonth", "alltimerecordsyear"}, "use different remote13",
                    "remote dir name 13"),
        // The dials and panels have no flag: their directory alone decides.
        bothEndings({"directiondial",     "gustdial",          "averagedial",       "barodial",
                     "humdial",           "raindial",          "rainrate",          "solardial",
                     "uvdial",            "tempdial",          "dewdial",           "wetbulbdial",
                     "raintoday",         "raintodaytank",     "rainmonthtank",     "rainyeartank",
                     "raintodayvertical", "rainmonthvertical", "rainyearvertical",  "rainratevertical",
                     "raingraph",         "rainhourvertical",  "rainyesterdayvertical", "temppanel",
                     "temppanelindoor",   "temppanelextramp1", "temppanelextramp2", "temppanelextramp3",
                     "temppanelextramp4"},
                    nullptr, "remote dir name 7"),
        bothEndings({"moondetail1", "moondetail2"}, "use different remote31", "remote dir name 31"),
        listed({"tempwindraintrend.gif", "tempwindraintrend.jpg"}, {"tempwindraintrend.gif"},
               "use different remote33", "remote dir name 33"),
        listed({"summary.gif", "summary.jpg", "summary.png"}, {"summary.gif", "summary.jpg"},
               "use different remote18", "remote dir name 18"),
        bothEndings({"weatherbanner", "localweather"}, "use different remote19", "remote dir name 19"),
        same({"sunmoonimage.jpg"}, "use different remote35", "remote dir name 35"),
        listed({"moonicon.gif", "moonicon.jpg"}, {"moonicon.gif"}, "use different remote32", "remote dir name 32"),
        bothEndings({"raindetail", "solardetail"}, "use different remote37", "remote dir name 37"),
        same({"skfulldata.xml"}, "use different remote36", "remote dir name 36"),
        listed({"percentdir.gif", "percentdir.jpg"}, {"percentdir.gif"}, "use different remote38",
               "remote dir name 38"),
        bothEndings({"curr24hourgraph", "curr48hourgraph", "curr72hourgraph"}, "use different remote11",
                    "remote dir name 11"),
        bothEndings({"windtempraintrend", "windtempraintrend2", "windtempraintrend3d", "windtempraintrend3d2"},
                    "use different remote33", "remote dir name 33"),
        listed({"cloudheight.gif", "cloudheight.jpg"}, {"cloudheight.gif"}, "use different remote4",
               "remote dir name 4"),
        // "tidepediction.html" as the host names it; the other spelling is in a later group.
        listed({"tidepediction.html", "fwigraph.gif", "fwigraph.jpg", "fwi.html"},
               {"tidepediction.html", "fwigraph.gif", "fwi.html"}, "use different remote34", "remote dir name 34"),
        same({"gizmobaro.gif", "gizmogust.gif", "gizmotemper.gif", "gizmoaverage.gif", "gizmohum.gif",
              "gizmochill.gif", "gizmodew.gif", "gizmosolar.gif", "gizmouv.gif", "gizmorain.gif"},
             "use different remote16", "remote dir name 16"),
        same({"dailywebcam.gif", "dailywebcam2.gif", "fwi.htm", "metar.txt", "synop.txt", "dailywebcam.jpg",
              "dailywebcam2.jpg", "tideprediction.html"},
             "use different remote34", "remote dir name 34"),
        same({"skraw.txt"}, "use different remote28", "remote dir name 28"),
        listed({"vprealtimegraph.gif", "vprealtimegraph.jpg"}, {"vprealtimegraph.gif"}, "use different remote27",
               "remote dir name 27"),
        same({"conditionscolour.jpg"}, "use different remote15", "remote dir name 15"),
        listed({"dirplotspd.gif", "dirplotspd.jpg"}, {"dirplotspd.gif"}, "use different remote12",
               "remote dir name 12"),
        bothEndings({"forecasticonstation", "forecasticonmetar"}, "use different remote20", "remote dir name 20"),
    };
}

// The name of a webcam entry: the text after its last "\" as the host writes it; local
// paths here use "/", so the text after the last "/" counts as well.
std::string webcamEntryName(const std::string& entry)
{
    const auto sep = entry.find_last_of("\\/");
    return sep == std::string::npos ? entry : entry.substr(sep + 1);
}

} // namespace

const std::vector<PerFileGroup>& perFileGroups()
{
    static const std::vector<PerFileGroup> groups = buildGroups();
    return groups;
}

int perFileGroupOf(const std::string& R, UploadLoopKind kind)
{
    const auto& groups = perFileGroups();
    for (size_t i = 0; i < groups.size(); ++i) {
        const auto& names = kind == UploadLoopKind::Ftp ? groups[i].ftpNames : groups[i].sftpNames;
        if (std::find(names.begin(), names.end(), R) != names.end())
            return static_cast<int>(i);
    }
    return -1;
}

bool MainServer::mayhaveowndirectory(const std::string& R, UploadLoopKind kind)
{
    if (perFileGroupOf(R, kind) >= 0)
        return true;
    for (const std::string& entry : ListBoxwebcamfiles)
        if (webcamEntryName(entry) == R)
            return true;
    const auto setup = run.FTPIni().ReadSectionValues(keys::kNewFtpSetup);
    for (const CustomSet& set : kCustomSets)
        for (int i = set.first; i <= set.last; ++i) {
            const auto it = setup.find(asciiLower(set.key(set.fileKey, i)));
            if (it != setup.end() && it->second == R)
                return true;
        }
    return false;
}

bool MainServer::applyperfiledirectory(const std::string& R, UploadLoopKind kind,
                                       const std::function<void(const std::string& dir)>& changeDir)
{
    bool changed = false;
    // The result is true once a change is tried, failed or not, so the loop changes back.
    auto change = [&](const std::string& message, const std::string& dir) {
        changed = true;
        run.Log(message);
        tryclient([&] { changeDir(dir); });
    };

    // The webcam override: every entry is examined, also after a change.
    if (!ListBoxwebcamfiles.empty() && changewebcamdirthistime && usingoverride && !uploadinggroupedfiles) {
        for (const std::string& entry : ListBoxwebcamfiles) {
            if (webcamEntryName(entry) != R)
                continue;
            const std::string dir = run.setting(keys::kWebOtherRemoteDir, kWebcamDirectory);
            if (!dir.empty() && run.flag(keys::kWebOtherRemoteDir, kWebcamUse))
                change(kWebcamMessage + entry, dir);
        }
    }

    // The settings of the groups and the custom sets, read afresh for every file in one go.
    const auto setup = run.FTPIni().ReadSectionValues(keys::kNewFtpSetup);
    auto value = [&setup](const std::string& key) {
        const auto it = setup.find(asciiLower(key));
        return it == setup.end() ? std::string() : it->second;
    };

    // The first group that holds R is the only one applied, and it ends the search.
    const int g = perFileGroupOf(R, kind);
    if (g >= 0) {
        const PerFileGroup& group = perFileGroups()[static_cast<size_t>(g)];
        checkfornewremotedir = group.flagKey == nullptr || value(group.flagKey) == "yes";
        const std::string dir = value(group.dirKey);
        if (!dir.empty() && checkfornewremotedir)
            change(kFileMessage, dir);
        return changed;
    }

    // The custom sets, only for files of no group: every entry's name is read; an entry named
    // R makes the change when its directory is set and its flag is on, unless a change was
    // already made for this file (also by the webcam override).
    for (const CustomSet& set : kCustomSets) {
        for (int i = set.first; i <= set.last; ++i) {
            if (value(set.key(set.fileKey, i)) != R || changed)
                continue;
            const std::string dir = value(set.key(set.dirKey, i));
            checkfornewremotedir = value(set.key(set.useKey, i)) == "yes";
            if (!dir.empty() && checkfornewremotedir)
                change(kFileMessage, dir);
        }
    }
    return changed;
}

} // namespace skpush
