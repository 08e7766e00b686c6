// skpush: one run. Reads the settings store, works through both agendas, writes its logs and
// counters, resets the running handshake and exits with code 0.
#include "app/cmdline.h"
#include "frame/uploadform.h"
#include "platform/clock.h"
#include "platform/eventloop.h"
#include "platform/files.h"
#include "platform/host.h"
#include "window/desktop.h"

#include <clocale>
#include <csignal>
#include <cstdio>

namespace {

const char* const kHead =
    "Usage: skpush [--help | --version]\n"
    "One run for a weather station: reads the settings store, works through its e-mail agenda\n"
    "and its FTP agenda (uploads by FTP, FTPS and SFTP, posts to weather networks and APRS-IS,\n"
    "e-mails, downloads, the clock), writes its log files, byte counters and the record of the\n"
    "run (skpush-run.json in the program folder), and exits. The host program, or the wrapper\n"
    "skpush-run-once, writes the store before each run with skpush-store. The session log goes\n"
    "to stderr; on a desktop the run also shows it in its window (the window module\n"
    "skpush-window.so, when installed).\n";
const char* const kMoreEnvironment =
    "  DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM\n"
    "                      the display of the window; none of them set: no window\n";
const char* const kTail =
    "Exit status:\n"
    "  0                   the run took place (its record says how it went)\n"
    "  75                  another run of the same store or program folder is under way:\n"
    "                      this one took nothing and ended (the host's work stays for the\n"
    "                      next run)\n"
    "  1                   the run's lock could not be taken: nothing was done\n"
    "\n"
    "Signals:\n"
    "  SIGTERM             abort the run and end it in order\n"
    "  SIGINT              abort; a second one kills the run (nothing more is written\n"
    "                      but its record, skpush-run.json)\n"
    "  SIGUSR1             skip to the next agenda item\n";

} // namespace

int main(int argc, char** argv)
{
    using namespace skpush;
    // Before anything else: --help and --version touch no store and no file.
    if (const int code = handleCommandLine(argc, argv, "skpush", helpText(kHead, kMoreEnvironment, kTail).c_str()); code >= 0)
        return code;
    std::setlocale(LC_ALL, "C");
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit makes a write fail (and the run say so) instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // The session log goes to stderr line by line as it is written.
    std::setvbuf(stderr, nullptr, _IOLBF, 0);

    SystemClock clock;
    EventLoop loop(clock);
    // The window when there is a display to show it on; headless otherwise.
    const std::unique_ptr<DesktopWindow> window = DesktopWindow::open();
    ConsoleView console;
    View& view = window ? static_cast<View&>(*window) : console;
    const std::string location = programLocation();
    LinuxHost host(location);
    int code = 0;
    {
        Tuploadform uploadForm(loop, view, host, location);
        if (window)
            window->bind(&uploadForm);
        uploadForm.FormCreate();
        if (!uploadForm.closed())
            loop.run();
        uploadForm.FormDestroy();
        if (window)
            window->bind(nullptr);
        if (uploadForm.notrun() == Tuploadform::NotRun::AnotherRun)
            code = 75; // EX_TEMPFAIL: try again later
        else if (uploadForm.notrun() == Tuploadform::NotRun::NoLock)
            code = 1;
    }
    return code;
}
