// skpush: one run. Reads the settings store, works through both agendas, writes its logs and
// counters, resets the running handshake and exits with code 0. skpush --check looks at the
// servers of the settings instead.
#include "app/cmdline.h"
#include "check/servercheck.h"
#include "frame/uploadform.h"
#include "platform/clock.h"
#include "platform/eventloop.h"
#include "platform/files.h"
#include "platform/host.h"
#include "window/desktop.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <iostream>

namespace {

// The synopsis line comes first, because a wrong command line prints only the first line of the
// help text.
const char* const kHead =
    "Usage: skpush [--check | --help | --version]\n"
    "One run for a weather station: reads the settings store, works through its e-mail agenda\n"
    "and its FTP agenda (uploads by FTP, FTPS and SFTP, posts to weather networks and APRS-IS,\n"
    "e-mails, downloads, the clock), writes its log files, byte counters and the record of the\n"
    "run (skpush-run.json in the program folder), and exits. The host program, or the wrapper\n"
    "skpush-run-once, writes the store before each run with skpush-store. The session log goes\n"
    "to stderr; on a desktop the run also shows it in its window (the window module\n"
    "skpush-window.so, when installed).\n";
// helpText puts these lines after the shared option lines, and kMoreEnvironment after the shared
// environment lines.
const char* const kMoreOptions =
    "      --check         check the servers the settings name, instead of a run (below)\n";
const char* const kMoreEnvironment =
    "  DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM\n"
    "                      the display of the window; none of them set: no window\n";
// Follows the environment part of the help. Its headings become manual page sections too, and its
// run exit codes are the ones main returns below.
const char* const kTail =
    "Checking the servers:\n"
    "skpush --check is the step after writing the settings (skpush-store import). It reads the\n"
    "store a run would read (SKPUSH_HOME, SKPUSH_STORE_DIR, the marker files) and takes, erases\n"
    "and writes nothing there (a run may hold the store meanwhile), logs on to every server the\n"
    "settings name, changes into its folder, and sends nothing else: the main server (FTP, FTPS\n"
    "or SFTP), second servers #1 and #2, the WAP server, other servers 1 to 3, the SMTP servers\n"
    "of the e-mails (EHLO, STARTTLS or TLS, the log-in where the e-mail logs in, NOOP; no\n"
    "message), the weather networks reached by https (the TLS handshake; no request) and the\n"
    "APRS-IS server (a TCP connection; no log-in line). One after another, each within its\n"
    "time-out and at most 30 seconds, it prints a line per server, \"WHAT, [USER@]HOST:PORT:\n"
    "RESULT\" (never a password), and then a summary line. The results:\n"
    "  ok                  logged on, and into the folder\n"
    "  log-on refused: REPLY\n"
    "                      the server refused the user name, the password or the key\n"
    "  unreachable: WHY    no connection: an unknown host, refused, not answered\n"
    "  folder missing: FOLDER (REPLY)\n"
    "                      logged on, but the folder cannot be entered\n"
    "  new certificate SHA-256 FINGERPRINT pinned in FILE\n"
    "                      seen for the first time and accepted, as a run accepts it: ok; the\n"
    "                      same for a host key: new host key TYPE SHA256:FINGERPRINT recorded\n"
    "                      in FILE\n"
    "  certificate changed (SHA-256 FINGERPRINT): refused. STEP\n"
    "                      another than the one pinned: nothing was sent, and STEP accepts\n"
    "                      the new one; the same for a host key: host key changed (TYPE\n"
    "                      SHA256:FINGERPRINT): refused. STEP\n"
    "  refused: WHY, failed: WHY\n"
    "                      another failure\n"
    "Certificates and host keys seen for the first time go into the program folder\n"
    "(trusted-certificates.txt, known_hosts), as a run's do; nothing else is written.\n"
    "\n"
    "Exit status:\n"
    "  0                   the run took place (its record says how it went); with --check:\n"
    "                      every server is ok, or none is configured\n"
    "  75                  another run of the same store or program folder is under way:\n"
    "                      this one took nothing and ended (the host's work stays for the\n"
    "                      next run)\n"
    "  1                   the run's lock could not be taken: nothing was done; with --check:\n"
    "                      a server is not ok\n"
    "  2                   a wrong command line; with --check: the store cannot be read\n"
    "\n"
    "Signals:\n"
    "  SIGTERM             abort the run and end it in order\n"
    "  SIGINT              abort; a second one kills the run (nothing more is written\n"
    "                      but its record, skpush-run.json)\n"
    "  SIGUSR1             skip to the next agenda item\n";

} // namespace

// Control goes from the command line to one of two paths: the server check, or one run driven by
// the event loop until the upload form closes. A run's exit code depends only on why the form did
// not run.
int main(int argc, char** argv)
{
    using namespace skpush;
    // Before anything else: --help and --version touch no store and no file.
    if (const int code = handleCommandLine(argc, argv, "skpush", helpText(kHead, kMoreOptions, kMoreEnvironment, kTail).c_str(),
                                           "--check");
        code >= 0)
        return code;
    // Number and text formatting in C library calls then follows the C locale rather than the
    // user's environment.
    std::setlocale(LC_ALL, "C");
    // A write to a closed pipe or socket then fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // handleCommandLine returns -1 with two arguments only when the second one is --check, so this
    // branch is the check.
    if (argc == 2) {
        // --check: no run, no lock, no window; the store is only read.
        const std::string location = programLocation();
        // storeNameFor picks the store name for the program folder. The exit code is whatever the
        // check returns.
        return ServerCheck(location, std::cout, std::cerr).run(storePath(storeNameFor(location)));
    }
    // A file-size limit makes a write fail (and the run say so) instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // The session log goes to stderr line by line as it is written.
    std::setvbuf(stderr, nullptr, _IOLBF, 0);

    // The clock and the loop are declared before the form and outlive it, because the form is
    // built on the loop.
    SystemClock clock;
    EventLoop loop(clock);
    // The window when there is a display to show it on; headless otherwise.
    const std::unique_ptr<DesktopWindow> window = DesktopWindow::open();
    ConsoleView console;
    // All session output goes to one view: the window when it opened, the console otherwise.
    View& view = window ? static_cast<View&>(*window) : console;
    const std::string location = programLocation();
    LinuxHost host(location);
    int code = 0;
    {
        // The inner block destroys the form before the loop, view and host it was given.
        Tuploadform uploadForm(loop, view, host, location);
        // The window is bound to the form only while the form exists, and bind(nullptr) undoes
        // this before the block ends.
        if (window)
            window->bind(&uploadForm);
        // FormCreate can leave the form already closed. In that case the loop is not entered, but
        // FormDestroy still runs.
        uploadForm.FormCreate();
        if (!uploadForm.closed())
            loop.run();
        uploadForm.FormDestroy();
        if (window)
            window->bind(nullptr);
        // Only a run that did not take place, because of another run or a lock that could not be
        // taken, changes the code. Any other outcome exits with 0, as the help says.
        if (uploadForm.notrun() == Tuploadform::NotRun::AnotherRun)
            code = 75; // EX_TEMPFAIL: try again later
        else if (uploadForm.notrun() == Tuploadform::NotRun::NoLock)
            code = 1;
    }
    return code;
}
