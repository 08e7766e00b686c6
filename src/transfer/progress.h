// Transfer progress and the recovery from transfer errors: percentage, speed, title and tray
// hint while a file goes up; an error is logged, counted and recorded, and the agenda takes
// its next item when the failed item returns. Every upload loop reports through one.
#pragma once

#include "frame/run.h"

#include <cstdint>
#include <string>

namespace skpush {

class TransferProgress {
public:
    explicit TransferProgress(Run& run) : run(run) {}

    // A file starts: the gauge's maximum (its size, or 100 when not taken) and the remote
    // name the title shows.
    void startfile(int64_t gaugeMax, const std::string& remoteName);
    // The file's bytes start to move: the speed counts from now.
    void transferstarts() { oldbytestime = run.loop.clock().ticks(); }

    // The transfer events of the clients. A file's progress moves the gauge. The bytes of a
    // whole session (many files on their way at once: SFTP, FTP on several sessions) give the
    // speed; the FTP client's figure of a single file gives way to them while they come.
    void ftpclientTransfer(int64_t bytesTransferred);
    void SFTPclientTransfer(int64_t bytesTransferred, const std::string& remoteFile);
    void sessionBytes(int64_t bytes);
    void ftpclientError(const std::string& description);
    void sftpclientError(const std::string& description) { ftpclientError(description); }

    int64_t ProgressGaugeMax = 100; // size of the file being uploaded; 100 when not taken

private:
    std::string speedText(int64_t bytes);
    void showprogress(int64_t bytes, const std::string& remoteName);

    Run& run;
    std::string remotefile; // the remote name the title shows
    int64_t oldbytestime = 0;
    int32_t oldBytesTransferred = 0;
    std::string sftpspeedtext; // the last speed figure of a session's bytes
    int64_t sessionbytes = -1, sessionbytestime = 0; // where that figure counts from
};

} // namespace skpush
