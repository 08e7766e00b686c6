#include "transfer/progress.h"

#include <cmath>
#include <cstdio>

namespace skpush {

namespace {

// The speed figure: bytes per second divided by 100, one decimal.
std::string speedFigure(double bytesPerSecond)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%2.1f", bytesPerSecond / 100.0);
    return buf;
}

// How long the speed of a session's bytes stands against the figures of single files.
const int64_t kSessionSpeedShownMs = 2000;

} // namespace

void TransferProgress::startfile(int64_t gaugeMax, const std::string& remoteName)
{
    ProgressGaugeMax = gaugeMax;
    remotefile = remoteName;
    run.view.setProgress(0);
    run.view.setRemoteFile(remoteName);
}

// Bytes per second divided by 100, one decimal; empty when no speed can be worked out.
std::string TransferProgress::speedText(int64_t bytes)
{
    const int64_t newbytestime = run.loop.clock().ticks();
    const double changeinbytes = static_cast<double>(newbytestime - oldbytestime) / 1000.0;
    const int64_t delta = bytes - oldBytesTransferred;
    if (!(changeinbytes > 0) || delta <= 0)
        return "";
    return speedFigure(static_cast<double>(delta) / changeinbytes);
}

// The percentage of the file (when its size was taken), the title and the tray hint.
void TransferProgress::showprogress(int64_t bytes, const std::string& remoteName)
{
    oldbytestime = run.loop.clock().ticks();
    if (ProgressGaugeMax > 101) {
        const double max = static_cast<double>(ProgressGaugeMax);
        const auto percent =
            static_cast<int>(std::nearbyint(static_cast<double>(bytes) * 1000.0 / (max / 100.0) / 1000.0));
        run.view.setProgress(percent);
        const std::string title = std::to_string(percent) + "% " + remoteName;
        run.view.setTitle(title);
        run.view.setTrayHint(title);
        run.view.setTrayImage(1);
    }
    oldBytesTransferred = static_cast<int32_t>(static_cast<uint32_t>(bytes & 0xffffffff));
}

void TransferProgress::ftpclientTransfer(int64_t bytesTransferred)
{
    const std::string speed = speedText(bytesTransferred);
    if (sessionbytes < 0 || run.loop.clock().ticks() - sessionbytestime > kSessionSpeedShownMs)
        run.view.setSpeed(speed);
    showprogress(bytesTransferred, remotefile);
}

void TransferProgress::SFTPclientTransfer(int64_t bytesTransferred, const std::string& remoteFile)
{
    run.view.setSpeed(sftpspeedtext);
    showprogress(bytesTransferred, remoteFile);
}

// The speed of the link, over a second or more of the session: the file the gauge shows may
// have been acknowledged whole long before its turn came.
void TransferProgress::sessionBytes(int64_t bytes)
{
    constexpr int64_t kSpanMs = 1000;
    const int64_t now = run.loop.clock().ticks();
    if (sessionbytes < 0 || bytes < sessionbytes) {
        sessionbytes = bytes;
        sessionbytestime = now;
        return;
    }
    if (now - sessionbytestime < kSpanMs)
        return;
    // This display keeps its last figure between two figures.
    sftpspeedtext = speedFigure(static_cast<double>(bytes - sessionbytes) * 1000.0 /
                                static_cast<double>(now - sessionbytestime));
    run.view.setSpeed(sftpspeedtext);
    sessionbytes = bytes;
    sessionbytestime = now;
}

// The failed transfer returns to its upload loop, which goes on with its next file; the
// agenda takes its next item when the item returns. (Starting the agenda from inside the
// failing call would upload the rest of a list after the log-off, or into another item's
// directory.)
void TransferProgress::ftpclientError(const std::string& description)
{
    run.Log(description);
    run.Log("FTP error occured");
    if (run.log.ftplogexists()) {
        run.log.incrementerrorcount();
        run.log.appendftplogerror("Error " + description + " with FTP transfer");
    }
    if (description.compare(0, 34, "error verifying server certificate") != 0)
        run.Log("FTP error, looking for next agenda item");
}

} // namespace skpush
