// skpush: one run. Reads the settings store, works through both agendas, writes its logs and
// counters, resets the running handshake and exits with code 0.
#include "frame/uploadform.h"
#include "platform/clock.h"
#include "platform/eventloop.h"
#include "platform/files.h"
#include "platform/host.h"
#include "window/desktop.h"

#include <clocale>
#include <csignal>
#include <cstdio>

int main()
{
    using namespace skpush;
    std::setlocale(LC_ALL, "C");
    std::signal(SIGPIPE, SIG_IGN);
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
    }
    return 0;
}
