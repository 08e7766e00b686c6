// The end of a run: the handshake reset, the connection decision, the log files, the byte
// counters, and the close. Every step runs even when an earlier one fails.
#include "frame/hostinterplay.h"
#include "frame/keys.h"
#include "frame/uploadform.h"
#include "platform/convert.h"
#include "platform/files.h"
#include "platform/store.h"

namespace skpush {

namespace {

const char* const kFilesHeader = "*******list of files uploaded********";
const char* const kMessagesHeader = "*******actual messages from upload session********";
const char* const kStoreNotWritten = "The settings store could not be written at the end of the run (";
const char* const kStoreNotWrittenTail =
    "): \"FTP program running\" and the byte counters were not updated";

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
    if (st.doingabortnow2) {
        step(log_, [this] { settings_.FTPIni().WriteString(keys::kWebOtherRemoteDir, keys::kDoThisUpload, "no"); });
        return;
    }
    st.doingabortnow2 = true;
    // Unless the run is ending for another reason already (Abort, the time-out, an error), it
    // ended well when both agendas were worked through; a run that ends with items left (a
    // failed log-on, no main server) did not.
    record_.ended(st.ListBoxemailtodo.empty() && st.ListBoxftptodo.empty() ? RunRecord::Ending::Done
                                                                          : RunRecord::Ending::Error);
    run_.Log("Doing abort procedure/program close...");
    decideconnection();
    // The byte counters are added to only while the user keeps "ftplog.txt", and only when
    // both were read at start: a run that failed before that must not overwrite them.
    const bool ftplog = log_.ftplogexists();
    const bool counters = ftplog && counters_.counterstaken;
    const std::string storefailure = writeendofrun(counters);
    writelogfiles();
    if (ftplog)
        writesummary(counters, storefailure);
    if (!st.activeconnectionflag && !st.cablemodemflag && !donedisconnect_ && !st.remotecontrolfound) {
        donedisconnect_ = true;
        run_.Log("Disconnecting the modem now");
        st.killingnow = true;
    }
    Close();
}

std::string Tuploadform::writeendofrun(bool counters)
{
    if (counters) {
        counters_.newtotalbytes += st.totalbytes;
        counters_.newtotalbytesday += st.totalbytes;
    }
    // One transaction: the host never sees the run ended ("no") with the old counters. A
    // host that holds the store's lock (a write of its own, an SQLite client left open) is
    // waited for, as by every write of the run, so that the run neither stays "running" for
    // ever nor loses its bytes.
    try {
        SettingsStore& ini = settings_.FTPIni();
        SettingsStore::Transaction tx(ini);
        ini.WriteString(keys::kWebOtherRemoteDir, keys::kDoThisUpload, "no");
        handshakeend(settings_);
        if (counters) {
            ini.WriteString(keys::kTotalBytes, keys::kValue, std::to_string(counters_.newtotalbytes));
            ini.WriteString(keys::kTotalBytesDay, keys::kValue, std::to_string(counters_.newtotalbytesday));
        }
        tx.commit();
        return {};
    } catch (const std::exception& e) {
        const std::string failure = kStoreNotWritten + std::string(e.what()) + kStoreNotWrittenTail;
        run_.Log(failure);
        return failure;
    }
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

// The summary in "ftplog.txt", with the day and month totals when the store took them, or
// the plain line that it did not.
void Tuploadform::writesummary(bool counters, const std::string& storefailure)
{
    step(log_, [&] {
        StringList lines = summaryLines(log_.Memofiles(), run_.timedate(), timetakenseconds_, st.totalbytes);
        if (!storefailure.empty()) {
            lines.push_back("Error " + storefailure);
            lines.push_back("Error occured at:" + run_.timedate());
        } else if (counters) {
            for (auto& l : counterLines(counters_.newtotalbytesday, counters_.newtotalbytes))
                lines.push_back(std::move(l));
        }
        log_.appendftplog(lines);
    });
}

} // namespace skpush
