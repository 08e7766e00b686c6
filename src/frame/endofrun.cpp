// The end of a run: the handshake reset, the connection decision, the log files, the byte
// counters, and the close. Every step runs even when an earlier one fails.
#include "frame/hostinterplay.h"
#include "frame/keys.h"
#include "frame/uploadform.h"
#include "platform/convert.h"
#include "platform/files.h"

namespace skpush {

namespace {

const char* const kFilesHeader = "*******list of files uploaded********";
const char* const kMessagesHeader = "*******actual messages from upload session********";

// One step that fails is logged; the end of run goes on with the next.
template <typename F>
void step(SessionLog& log, const F& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        log.Log(e.what());
    }
}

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
    step(log_, [this] { settings_.FTPIni().WriteString(keys::kWebOtherRemoteDir, keys::kDoThisUpload, "no"); });
    if (st.doingabortnow2)
        return;
    st.doingabortnow2 = true;
    run_.Log("Doing abort procedure/program close...");
    step(log_, [this] { handshakeend(settings_); });
    decideconnection();
    writelogfiles();
    if (log_.ftplogexists())
        writesummaryandcounters();
    if (!st.activeconnectionflag && !st.cablemodemflag && !donedisconnect_ && !st.remotecontrolfound) {
        donedisconnect_ = true;
        run_.Log("Disconnecting the modem now");
        st.killingnow = true;
    }
    Close();
}

// Whether the line stays up after the run.
void Tuploadform::decideconnection()
{
    step(log_, [this] {
        if (settings_.flag(keys::kConnections, "stay connected")) {
            st.activeconnectionflag = true;
            run_.Log("Will stay connected...");
        }
    });
    step(log_, [this] {
        if (settings_.flag(keys::kConnections, "always disconnect") && !st.cablemodemflag) {
            st.activeconnectionflag = false;
            run_.Log("Will disconnect regardless flag is set....");
        }
    });
}

// "ftplogfull.txt" (and "ftpavextlog.txt" after the averages/extremes upload): the uploaded
// files and the session log.
void Tuploadform::writelogfiles()
{
    bool logFile = false, appendFull = false;
    step(log_, [&] { logFile = settings_.flag("FTP", "Log file"); });
    step(log_, [&] { appendFull = settings_.flag("FTP", "Log file append full"); });

    const std::string fullLog = st.location + "ftplogfull.txt";
    if (appendFull)
        step(log_, [&] { touchFile(fullLog); });
    if (!logFile)
        return;
    StringList block{kFilesHeader};
    block.insert(block.end(), log_.Memofiles().begin(), log_.Memofiles().end());
    block.push_back(kMessagesHeader);
    block.insert(block.end(), log_.ConnLog().begin(), log_.ConnLog().end());
    if (st.doingavextupload)
        step(log_, [&] { writeTextLines(st.location + "ftpavextlog.txt", block); });
    step(log_, [&] {
        if (appendFull)
            appendTextLines(fullLog, block);
        else
            writeTextLines(fullLog, block);
    });
}

// The summary in "ftplog.txt" and the byte counters in the store.
void Tuploadform::writesummaryandcounters()
{
    step(log_, [this] {
        log_.appendftplog(summaryLines(log_.Memofiles(), run_.timedate(), timetakenseconds_, st.totalbytes));
    });
    // The counters are added to only when both were read at start: a run that failed before
    // that must not overwrite them with its own total.
    if (!counters_.counterstaken)
        return;
    counters_.newtotalbytes += st.totalbytes;
    counters_.newtotalbytesday += st.totalbytes;
    step(log_, [this] {
        settings_.FTPIni().WriteString(keys::kTotalBytes, keys::kValue, std::to_string(counters_.newtotalbytes));
    });
    step(log_, [this] {
        settings_.FTPIni().WriteString(keys::kTotalBytesDay, keys::kValue, std::to_string(counters_.newtotalbytesday));
    });
    step(log_, [this] { log_.appendftplog(counterLines(counters_.newtotalbytesday, counters_.newtotalbytes)); });
}

} // namespace skpush
