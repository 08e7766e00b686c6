// timedreport: sends the authenticated standard weather report, or the weekly one when the
// store says so, from the same store and files as skpush, which starts it. Logs to stderr and
// records its errors in "ftplog.txt". Exit code 0 when the e-mail went, 1 otherwise.
#include "app/cmdline.h"
#include "frame/run.h"
#include "frame/subsystem.h"
#include "frame/uploadform.h"
#include "mail/mail.h"
#include "platform/clock.h"
#include "platform/eventloop.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/store.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <exception>

namespace {

using namespace skpush;

// No agendas and no end of run: the program ends when its e-mail has gone.
class Standalone final : public RunControl {
public:
    void whatnextmail() override {}
    void whatnextftp() override {}
    void deferreddownloads() override {}
    void abortprogram() override {}
    void Close() override {}
    bool closed() const override { return false; }
};

const char* const kHead =
    "Usage: timedreport [--help | --version]\n"
    "Sends the authenticated standard weather report, or the weekly one when the store asks\n"
    "for it, from the same settings store and files as skpush, which starts it after a run\n"
    "(from the program folder, else from beside itself). Logs to stderr and records a failure\n"
    "in ftplog.txt.\n";
const char* const kTail =
    "Exit status:\n"
    "  0                   the e-mail went\n"
    "  1                   it did not (the log and ftplog.txt say why)\n";

} // namespace

int main(int argc, char** argv)
{
    // Before anything else: --help and --version touch no store and no file.
    if (const int code = handleCommandLine(argc, argv, "timedreport", helpText(kHead, "", "", kTail).c_str()); code >= 0)
        return code;
    std::setlocale(LC_ALL, "C");
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);

    SystemClock clock;
    EventLoop loop(clock);
    ConsoleView view;
    const std::string location = programLocation();
    LinuxHost host(location);
    RunState st;
    st.location = location;
    Settings settings;
    SessionLog log(view, settings, clock, location);
    Subsystems subs;
    Standalone control;
    // timedreport keeps no record of its own: the run that started it has recorded the start.
    RunRecord record(clock);
    Run run(st, settings, log, record, loop, view, host, subs, control);

    auto fail = [&log](const std::string& message) {
        log.Log(message);
        try {
            if (log.ftplogexists())
                log.appendftplog({"Email send error :" + message, "Error occured at:" + log.timedate()});
        } catch (const std::exception& e) {
            log.Log(e.what());
        }
        return 1;
    };
    try {
        st.storename = storeNameFor(location);
        settings.open(storePath(st.storename));
        st.webfileslocation = webFilesFolder(settings.setting("New webfiles location", "location"), location);
        Mail mail(run);
        mail.startup();
        mail.readtimeout();
        return mail.timedreportsend() ? 0 : 1;
    } catch (const std::exception& e) {
        return fail(std::string("timedreport: ") + e.what());
    }
}
