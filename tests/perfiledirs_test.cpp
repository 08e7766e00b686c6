// Per-file remote directories: which group holds a name in each loop, and the changes made
// for a file from the webcam override, the named groups and the custom sets.
#include "platform/transfer.h"
#include "testutil.h"
#include "upload/perfiledirs.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

using namespace skpush;
using namespace skpush::test;

namespace {

constexpr auto Ftp = UploadLoopKind::Ftp;
constexpr auto Sftp = UploadLoopKind::Sftp;

const char* const kSetup = "new ftp setup";
const char* const kWebcamSection = "Web other remote directory option";
// Log lines expected from the code under test: one kFileMessage per per-file change, and for the
// webcam override kWebcamMessage followed by the webcam entry exactly as listed, full path
// included.
const std::string kFileMessage = "Changing to new remote directory for this file";
const std::string kWebcamMessage = "Changing to new remote directory for webcamfile ";

using SetupValues = std::vector<std::pair<std::string, std::string>>;

// A run whose store is open, and a changeDir that records every change it is asked for.
class PerFileDirs : public ::testing::Test {
protected:
    // FormCreate writes to the log, so it is cleared here so that a test sees only what its own
    // calls write.
    void SetUp() override
    {
        h.form->FormCreate();
        h.view.log.clear();
    }
    // Each pair is written into "new ftp setup" one at a time; keys not named keep their earlier
    // values, so a later call can change one key and leave the rest in force.
    void setup(const SetupValues& settings)
    {
        for (const auto& [ident, value] : settings)
            h.set(kSetup, ident, value);
    }
    // Arms the webcam override for the files in `entries`, into directory `dir`.
    void armWebcam(const StringList& entries, const std::string& dir)
    {
        // armWebcam sets all five conditions the webcam override needs;
        // WebcamOverrideNeedsEveryCondition then breaks them one at a time.
        h.subs().mainserver->ListBoxwebcamfiles = entries;
        h.subs().mainserver->changewebcamdirthistime = true;
        h.subs().mainserver->usingoverride = true;
        h.set(kWebcamSection, "directory", dir);
        h.set(kWebcamSection, "use", "yes");
    }
    // Clears the recorded changes and the log first, so each expectation covers only this call.
    // The result is what applyperfiledirectory returns, which the tests expect to be true whenever
    // a change was attempted, even one that was refused.
    bool apply(const std::string& R, UploadLoopKind kind = Ftp)
    {
        changes.clear();
        h.view.log.clear();
        return h.subs().mainserver->applyperfiledirectory(R, kind, [this](const std::string& dir) {
            // The directory is recorded before any refusal is thrown, so a refused change still
            // appears in `changes`.
            changes.push_back(dir);
            // A thrown FtpError is expected to be caught and its message logged after the change
            // message, leaving later changes for the same file still to be tried.
            if (!refusal.empty())
                throw FtpError(refusal);
        });
    }

    FormHarness h;
    // Directories handed to changeDir by the last apply, in call order, refused ones included.
    std::vector<std::string> changes;
    std::string refusal; // when set, every change fails with this message
};

} // namespace

// Group numbers count from 1 as the groups are tried; 0 is no group.
TEST(PerFileGroups, MembershipInEachLoop)
{
    // perFileGroupOf returns a 0-based group index, or -1 when the loop has no group for the name,
    // so adding 1 gives these columns. For example, summary.png expects 6 in FTP (index 5) and 0
    // in SFTP (-1). Several names in the FTP loop have no group in the SFTP loop.
    struct Case {
        const char* name;
        int ftp, sftp;
    } cases[] = {
        {"autoscalewindbaro.gif", 1, 1},
        {"autoscaleextra5.jpg", 1, 0},
        {"alltimerecordsyear.jpg", 2, 0},
        {"directiondial.gif", 3, 3},
        {"rainrate.jpg", 3, 0},
        {"raindial.jpg", 3, 0},
        {"temppanelextramp4.gif", 3, 3},
        {"moondetail2.jpg", 4, 0},
        {"tempwindraintrend.gif", 5, 5},
        {"tempwindraintrend.jpg", 5, 0},
        {"summary.jpg", 6, 6},
        {"summary.png", 6, 0},
        {"localweather.jpg", 7, 0},
        {"sunmoonimage.jpg", 8, 8},
        {"moonicon.jpg", 9, 0},
        {"solardetail.gif", 10, 10},
        {"skfulldata.xml", 11, 11},
        {"percentdir.jpg", 12, 0},
        {"curr72hourgraph.gif", 13, 13},
        {"windtempraintrend3d2.jpg", 14, 0},
        {"cloudheight.gif", 15, 15},
        {"tidepediction.html", 16, 16},
        {"fwigraph.jpg", 16, 0},
        {"fwi.html", 16, 16},
        {"gizmorain.gif", 17, 17},
        {"fwi.htm", 18, 18},
        {"dailywebcam2.jpg", 18, 18},
        {"tideprediction.html", 18, 18},
        {"skraw.txt", 19, 19},
        {"vprealtimegraph.jpg", 20, 0},
        {"conditionscolour.jpg", 21, 21},
        {"dirplotspd.jpg", 22, 0},
        {"forecasticonstation.gif", 23, 23},
        {"forecasticonmetar.jpg", 23, 0},
        // Names given with one ending only have no other; comparison is exact and whole.
        {"gizmorain.jpg", 0, 0},
        {"conditionscolour.gif", 0, 0},
        {"sunmoonimage.gif", 0, 0},
        {"Summary.gif", 0, 0},
        {"summary.giftemp", 0, 0},
        {"raindial", 0, 0},
        {"index.html", 0, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        // With no SCOPED_TRACE, streaming the name labels which row failed.
        EXPECT_EQ(perFileGroupOf(c.name, Ftp) + 1, c.ftp) << c.name;
        EXPECT_EQ(perFileGroupOf(c.name, Sftp) + 1, c.sftp) << c.name;
    }
}

// Named groups and custom sets, in one loop or the other, from the settings of "new ftp setup".
TEST(PerFileDirsTable, ChangesForAFile)
{
    // The rows expect a file's directory to be chosen in this order: its group in the chosen loop,
    // then set A ("Nremote file name 25" and the like, N from 5 to 40), then set B ("remote file
    // name N", "remote dir name N", "use different remote wxN", N from 1 to 40). The first change
    // ends the search, and so does a group that holds the name without changing anything. So
    // raindial.jpg in FTP stops at its group, whose directory key is unset, while in SFTP it has
    // no group and set B entry 1 gives "mine".
    struct Case {
        const char* what;
        const char* R;
        UploadLoopKind kind;
        // Some groups read their flag and directory from a key number unlike their own group
        // number, and two groups can share one pair of keys, as the 33 and 34 rows show.
        SetupValues settings;
        std::vector<std::string> dirs; // the changes made, in order
    } cases[] = {
        {"group without flag", "rainrate.jpg", Ftp, {{"remote dir name 7", "dials"}}, {"dials"}},
        {"SFTP has no .jpg dials", "raindial.jpg", Sftp, {{"remote dir name 7", "dials"}}, {}},
        {"png summary, FTP", "summary.png", Ftp,
         {{"use different remote18", "yes"}, {"remote dir name 18", "sum"}}, {"sum"}},
        {"png summary, SFTP", "summary.png", Sftp,
         {{"use different remote18", "yes"}, {"remote dir name 18", "sum"}}, {}},
        {"flag must be exactly yes", "autoscaletemphum.gif", Ftp,
         {{"use different remote17", "Yes"}, {"remote dir name 17", "auto"}}, {}},
        {"group flag on, directory empty", "autoscaletemphum.gif", Ftp,
         {{"use different remote17", "yes"}, {"remote dir name 17", ""}}, {}},
        {"group 5 keys", "tempwindraintrend.gif", Ftp,
         {{"use different remote33", "yes"}, {"remote dir name 33", "trend"}}, {"trend"}},
        {"group 14 shares them", "windtempraintrend3d.jpg", Ftp,
         {{"use different remote33", "yes"}, {"remote dir name 33", "trend"}}, {"trend"}},
        {"group 16 keys", "tidepediction.html", Sftp,
         {{"use different remote34", "yes"}, {"remote dir name 34", "tides"}}, {"tides"}},
        {"group 18 shares them", "fwi.htm", Ftp,
         {{"use different remote34", "yes"}, {"remote dir name 34", "tides"}}, {"tides"}},
        {"another group's keys do not apply", "skraw.txt", Ftp,
         {{"use different remote34", "yes"}, {"remote dir name 34", "tides"}}, {}},
        // A group that holds the name ends the search even without a change; in the SFTP loop
        // the same name belongs to no group and the custom entry applies.
        {"group ends the search", "raindial.jpg", Ftp,
         {{"remote file name 1", "raindial.jpg"}, {"remote dir name 1", "mine"}, {"use different remote wx1", "yes"}},
         {}},
        {"no group in SFTP", "raindial.jpg", Sftp,
         {{"remote file name 1", "raindial.jpg"}, {"remote dir name 1", "mine"}, {"use different remote wx1", "yes"}},
         {"mine"}},
        {"set A first entry", "a.htm", Ftp,
         {{"5remote file name 25", "a.htm"}, {"5remote dir name 25", "dirA"}, {"5use different remote 25", "yes"}},
         {"dirA"}},
        {"set A last entry", "a.htm", Sftp,
         {{"40remote file name 25", "a.htm"}, {"40remote dir name 25", "dirA"}, {"40use different remote 25", "yes"}},
         {"dirA"}},
        {"set A has no entry 4", "a.htm", Ftp,
         {{"4remote file name 25", "a.htm"}, {"4remote dir name 25", "dirA"}, {"4use different remote 25", "yes"}},
         {}},
        {"set B first entry", "b.htm", Ftp,
         {{"remote file name 1", "b.htm"}, {"remote dir name 1", "dirB"}, {"use different remote wx1", "yes"}},
         {"dirB"}},
        {"set B entry 17 shares the directory of group 1", "b.htm", Ftp,
         {{"remote file name 17", "b.htm"}, {"remote dir name 17", "auto"}, {"use different remote wx17", "yes"}},
         {"auto"}},
        {"set B entry 17 has its own flag", "b.htm", Ftp,
         {{"remote file name 17", "b.htm"}, {"remote dir name 17", "auto"}, {"use different remote17", "yes"}},
         {}},
        {"set B last entry", "b.htm", Ftp,
         {{"remote file name 40", "b.htm"}, {"remote dir name 40", "dirB"}, {"use different remote wx40", "yes"}},
         {"dirB"}},
        {"set B has no entry 41", "b.htm", Ftp,
         {{"remote file name 41", "b.htm"}, {"remote dir name 41", "dirB"}, {"use different remote wx41", "yes"}},
         {}},
        {"flag off falls through to a later entry", "x.htm", Ftp,
         {{"5remote file name 25", "x.htm"},
          {"5remote dir name 25", "d5"},
          {"5use different remote 25", "no"},
          {"6remote file name 25", "x.htm"},
          {"6remote dir name 25", "d6"},
          {"6use different remote 25", "yes"}},
         {"d6"}},
        {"empty directory falls through to set B", "x.htm", Ftp,
         {{"5remote file name 25", "x.htm"},
          {"5use different remote 25", "yes"},
          {"remote file name 2", "x.htm"},
          {"remote dir name 2", "dB2"},
          {"use different remote wx2", "yes"}},
         {"dB2"}},
        {"first change wins over later entries", "x.htm", Ftp,
         {{"7remote file name 25", "x.htm"},
          {"7remote dir name 25", "d7"},
          {"7use different remote 25", "yes"},
          {"8remote file name 25", "x.htm"},
          {"8remote dir name 25", "d8"},
          {"8use different remote 25", "yes"},
          {"remote file name 3", "x.htm"},
          {"remote dir name 3", "dB3"},
          {"use different remote wx3", "yes"}},
         {"d7"}},
        {"names compare exactly", "X.htm", Ftp,
         {{"remote file name 3", "x.htm"}, {"remote dir name 3", "dB3"}, {"use different remote wx3", "yes"}}, {}},
    };
    // Every row builds a fresh harness, so no setting carries over from one row to the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FormHarness h;
        h.form->FormCreate();
        for (const auto& [ident, value] : c.settings)
            h.set(kSetup, ident, value);
        h.view.log.clear();
        std::vector<std::string> dirs;
        const bool changed =
            h.subs().mainserver->applyperfiledirectory(c.R, c.kind, [&](const std::string& dir) { dirs.push_back(dir); });
        EXPECT_EQ(dirs, c.dirs);
        // The result should be true exactly when at least one change was made.
        EXPECT_EQ(changed, !c.dirs.empty());
        // Each change should log kFileMessage once and nothing else.
        EXPECT_EQ(h.view.log, std::vector<std::string>(c.dirs.size(), kFileMessage));
    }
}

// The webcam override and the group keyed by 34 both apply: the override's "cam" comes first, then
// "daily". Only the override's log line carries the listed path.
TEST_F(PerFileDirs, WebcamFileInAGroupChangesTwice)
{
    armWebcam({"/srv/cam/dailywebcam.jpg"}, "cam");
    setup({{"use different remote34", "yes"}, {"remote dir name 34", "daily"}});
    EXPECT_TRUE(apply("dailywebcam.jpg"));
    EXPECT_EQ(changes, (std::vector<std::string>{"cam", "daily"}));
    EXPECT_EQ(h.view.log, (std::vector<std::string>{kWebcamMessage + "/srv/cam/dailywebcam.jpg", kFileMessage}));
}

// Each entry is matched by the text after its last '/' or '\\', whichever comes later. Three of
// the four entries end in webcam.jpg and each gives its own change to "cam", while the .gif entry
// is skipped. Once the override has changed, set B entry 1 ("mine") is not reached.
TEST_F(PerFileDirs, WebcamEntriesAreNamedAfterTheirLastSeparatorAndAllExamined)
{
    armWebcam({"C:\\cam\\webcam.jpg", "/srv/cam/webcam.gif", "webcam.jpg", "/srv/a\\webcam.jpg"}, "cam");
    // A custom entry for the same name is not applied once the webcam override changed.
    setup({{"remote file name 1", "webcam.jpg"}, {"remote dir name 1", "mine"}, {"use different remote wx1", "yes"}});
    EXPECT_TRUE(apply("webcam.jpg", Sftp));
    EXPECT_EQ(changes, (std::vector<std::string>{"cam", "cam", "cam"}));
    EXPECT_EQ(h.view.log, (std::vector<std::string>{kWebcamMessage + "C:\\cam\\webcam.jpg", kWebcamMessage + "webcam.jpg",
                                                    kWebcamMessage + "/srv/a\\webcam.jpg"}));
}

// Each of these leaves the webcam override out; the file's group is still applied.
TEST_F(PerFileDirs, WebcamOverrideNeedsEveryCondition)
{
    struct Case {
        const char* what;
        // Each spoil breaks exactly one condition of the override after armWebcam has set them
        // all.
        std::function<void(FormHarness&)> spoil;
    } cases[] = {
        {"grouped uploads", [](FormHarness& h) { h.subs().mainserver->uploadinggroupedfiles = true; }},
        {"not armed for this run", [](FormHarness& h) { h.subs().mainserver->changewebcamdirthistime = false; }},
        {"override off", [](FormHarness& h) { h.subs().mainserver->usingoverride = false; }},
        {"use is not yes", [](FormHarness& h) { h.set(kWebcamSection, "use", "no"); }},
        {"no directory", [](FormHarness& h) { h.set(kWebcamSection, "directory", ""); }},
    };
    // Written once, since the shared harness keeps these keys across cases.
    setup({{"use different remote34", "yes"}, {"remote dir name 34", "daily"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Re-arming each case restores what the previous case spoiled. uploadinggroupedfiles is
        // reset by hand because armWebcam does not set it.
        armWebcam({"/srv/cam/dailywebcam.gif"}, "cam");
        h.subs().mainserver->uploadinggroupedfiles = false;
        c.spoil(h);
        // The result is still true because the group change to "daily" happens without the
        // override.
        EXPECT_TRUE(apply("dailywebcam.gif"));
        EXPECT_EQ(changes, std::vector<std::string>{"daily"});
    }
}

TEST_F(PerFileDirs, RefusedChangeIsLoggedAndStillReported)
{
    // The group holding raindial.gif has no flag, so the directory alone is enough for a change.
    setup({{"remote dir name 7", "dials"}});
    refusal = "550 dials: No such file or directory";
    // The change is refused by the callback, yet the result still reports it.
    EXPECT_TRUE(apply("raindial.gif", Sftp));
    EXPECT_EQ(changes, std::vector<std::string>{"dials"});
    EXPECT_EQ(h.view.log, (std::vector<std::string>{kFileMessage, refusal}));

    // After a refused webcam change the group's change is still tried.
    armWebcam({"/srv/cam/raindial.gif"}, "cam");
    // The FTP loop this time; armWebcam leaves "remote dir name 7" as it was.
    EXPECT_TRUE(apply("raindial.gif"));
    EXPECT_EQ(changes, (std::vector<std::string>{"cam", "dials"}));
    // Each refusal is logged right after its own change message, and a refused webcam change does
    // not stop the group's change.
    EXPECT_EQ(h.view.log, (std::vector<std::string>{kWebcamMessage + "/srv/cam/raindial.gif", refusal, kFileMessage,
                                                    refusal}));
}

// The host may change the settings during a run; the flag in force is kept in the run state.
TEST_F(PerFileDirs, SettingsAreReadAtEachUse)
{
    setup({{"use different remote28", "yes"}, {"remote dir name 28", "raw"}});
    EXPECT_TRUE(apply("skraw.txt"));
    // checkfornewremotedir follows the flag of the entry that matched, not whether a change
    // succeeded.
    EXPECT_TRUE(h.subs().mainserver->checkfornewremotedir);
    // Only the directory changes here; the flag stays "yes" from before, and the new "raw2" is
    // used, so the directory is read again on this call.
    setup({{"remote dir name 28", "raw2"}});
    EXPECT_TRUE(apply("skraw.txt"));
    EXPECT_EQ(changes, std::vector<std::string>{"raw2"});
    setup({{"use different remote28", "no"}});
    // With the flag "no", nothing changes, the result is false and checkfornewremotedir is
    // cleared.
    EXPECT_FALSE(apply("skraw.txt"));
    EXPECT_FALSE(h.subs().mainserver->checkfornewremotedir);

    // A group without a flag counts as flagged, with or without a directory.
    EXPECT_FALSE(apply("uvdial.gif"));
    // The flag is reported as true even though apply returned false, so the flag and the result
    // are kept separately.
    EXPECT_TRUE(h.subs().mainserver->checkfornewremotedir);

    // A custom entry's flag, once the entry is named.
    setup({{"remote file name 9", "n.htm"}, {"remote dir name 9", "n"}, {"use different remote wx9", "yes"}});
    // Cleared by hand so that only the matched custom entry can set it again.
    h.subs().mainserver->checkfornewremotedir = false;
    EXPECT_TRUE(apply("n.htm"));
    EXPECT_TRUE(h.subs().mainserver->checkfornewremotedir);
}
