// The end of a run: the handshake reset, the connection decision, the log files, the byte
// counters, and the close. Every step runs even when an earlier one fails.
#include "frame/keys.h"
#include "frame/uploadform.h"
#include "platform/convert.h"
#include "platform/files.h"

namespace skpush {

namespace {
const char* const kFilesHeader = "*******list of files uploaded********";
const char* const kMessagesHeader = "*******actual messages from upload session********";
} // namespace

StringList summaryLines(const StringList& files, const std::string& finishedAt, int32_t seconds, int64_t totalbytes)
{
    StringList out{kFilesHeader};
    out.insert(out.end(), files.begin(), files.end());
    out.push_back("SKPUSH.EXE finished at " + finishedAt);
    out.push_back("Time taken = " + fixed2(seconds, 60) + " minutes");
    out.push_back("Total bytes uploaded = " + roundedPadded(totalbytes, 1000, 2) + " K");
    return out;
}

StringList counterLines(int64_t day, int64_t month)
{
    return {"Total bytes uploaded for the day = " + fixed2(day, 1000000) + " Mb",
            "Total bytes uploaded for the month = " + fixed2(month, 1000000) + " Mb"};
}

void Tuploadform::abortprogram()
{
    // After Kill nothing more is written.
    if (killed_)
        return;
    // One step that fails is logged; the end of run goes on with the next.
    auto step = [this](const auto& f) {
        try {
            f();
        } catch (const std::exception& e) {
            Log(e.what());
        }
    };
    step([this] { FTPIni().WriteString(keys::kWebOtherRemoteDir, keys::kDoThisUpload, "no"); });
    if (st.doingabortnow2)
        return;
    st.doingabortnow2 = true;
    Log("Doing abort procedure/program close...");
    step([this] { handshakeend(); });
    step([this] {
        if (flag(keys::kConnections, "stay connected")) {
            st.activeconnectionflag = true;
            Log("Will stay connected...");
        }
    });
    step([this] {
        if (flag(keys::kConnections, "always disconnect") && !st.cablemodemflag) {
            st.activeconnectionflag = false;
            Log("Will disconnect regardless flag is set....");
        }
    });
    bool logFile = false, appendFull = false;
    step([&] { logFile = flag("FTP", "Log file"); });
    step([&] { appendFull = flag("FTP", "Log file append full"); });

    const std::string fullLog = st.location + "ftplogfull.txt";
    if (appendFull)
        step([&] { touchFile(fullLog); });
    if (logFile) {
        StringList block{kFilesHeader};
        block.insert(block.end(), st.Memofiles.begin(), st.Memofiles.end());
        block.push_back(kMessagesHeader);
        block.insert(block.end(), st.ConnLog.begin(), st.ConnLog.end());
        if (st.doingavextupload)
            step([&] { writeTextLines(st.location + "ftpavextlog.txt", block); });
        step([&] {
            if (appendFull)
                appendTextLines(fullLog, block);
            else
                writeTextLines(fullLog, block);
        });
    }

    if (ftplogexists()) {
        step([this] { appendftplog(summaryLines(st.Memofiles, timedate(), st.timetakenseconds, st.totalbytes)); });
        // The counters are added to only when both were read at start: a run that failed
        // before that must not overwrite them with its own total.
        if (st.counterstaken) {
            st.newtotalbytes += st.totalbytes;
            st.newtotalbytesday += st.totalbytes;
            step([this] { FTPIni().WriteString(keys::kTotalBytes, keys::kValue, std::to_string(st.newtotalbytes)); });
            step([this] {
                FTPIni().WriteString(keys::kTotalBytesDay, keys::kValue, std::to_string(st.newtotalbytesday));
            });
            step([this] { appendftplog(counterLines(st.newtotalbytesday, st.newtotalbytes)); });
        }
    }

    if (!st.activeconnectionflag && !st.cablemodemflag && !st.donedisconnect && !st.remotecontrolfound) {
        st.donedisconnect = true;
        Log("Disconnecting the modem now");
        st.killingnow = true;
    }
    Close();
}

} // namespace skpush
