// Transfer progress and the recovery from transfer errors: percentage, speed, title and tray
// hint while a file goes up; an error is logged, counted and recorded, and the agenda takes
// its next item when the failed item returns.
#include "frame/uploadform.h"

#include <cmath>
#include <cstdio>

namespace skpush {

namespace {

// Bytes per second divided by 100, one decimal; empty when no speed can be worked out.
std::string speedText(RunState& st, int64_t now, int64_t bytes)
{
    st.newbytestime = now;
    st.changeinbytes = static_cast<double>(st.newbytestime - st.oldbytestime) / 1000.0;
    const int64_t delta = bytes - st.oldBytesTransferred;
    if (!(st.changeinbytes > 0) || delta <= 0)
        return "";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%2.1f", static_cast<double>(delta) / st.changeinbytes / 100.0);
    return buf;
}

// The percentage of the file (when its size was taken), the title and the tray hint.
void showprogress(Tuploadform& f, int64_t bytes, const std::string& remoteName)
{
    RunState& st = f.st;
    st.oldbytestime = f.loop.clock().ticks();
    if (st.ProgressGaugeMax > 101) {
        const auto percent = static_cast<int>(
            std::nearbyint(static_cast<double>(bytes) * 1000.0 / (st.ProgressGaugeMax / 100.0) / 1000.0));
        f.view.setProgress(percent);
        const std::string title = std::to_string(percent) + "% " + remoteName;
        f.view.setTitle(title);
        f.view.setTrayHint(title);
        f.view.setTrayImage(1);
    }
    st.oldBytesTransferred = static_cast<int32_t>(static_cast<uint32_t>(bytes & 0xffffffff));
}

} // namespace

void Tuploadform::ftpclientTransfer(int64_t bytesTransferred)
{
    const std::string speed = speedText(st, loop.clock().ticks(), bytesTransferred);
    view.setSpeed(speed);
    showprogress(*this, bytesTransferred, st.remotefile);
}

void Tuploadform::SFTPclientTransfer(int64_t bytesTransferred, const std::string& remoteFile)
{
    // This display keeps its last figure when no new one can be worked out.
    const std::string speed = speedText(st, loop.clock().ticks(), bytesTransferred);
    if (!speed.empty())
        st.sftpspeedtext = speed;
    view.setSpeed(st.sftpspeedtext);
    showprogress(*this, bytesTransferred, remoteFile);
}

// The failed transfer returns to its upload loop, which goes on with its next file; the
// agenda takes its next item when the item returns. (Starting the agenda from inside the
// failing call would upload the rest of a list after the log-off, or into another item's
// directory.)
void Tuploadform::ftpclientError(const std::string& description)
{
    Log(description);
    Log("FTP error occured");
    if (ftplogexists()) {
        incrementerrorcount();
        appendftplogerror("Error " + description + " with FTP transfer");
    }
    if (description.compare(0, 34, "error verifying server certificate") != 0)
        Log("FTP error, looking for next agenda item");
}

void Tuploadform::sftpclientError(const std::string& description) { ftpclientError(description); }

} // namespace skpush
