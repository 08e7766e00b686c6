// Opening the desktop window: Qt is started on the platforms the environment names, with
// Qt's platform without a screen as the last resort, so that a display that cannot be reached
// (a stale DISPLAY in a service's environment) makes a headless run instead of an abort.
#include "window/qtwindow.h"

#include <QApplication>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace skpush {

namespace {

constexpr const char* kLastResort = "offscreen";

// Qt's own messages stay out of stderr, which carries the session log; only its critical
// and fatal ones are shown.
void qtMessages(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(msg));
}

// Whether the list names the platform (a name may carry ":options").
bool lists(const std::string& platforms, const std::string& name)
{
    std::istringstream in(platforms);
    std::string item;
    while (std::getline(in, item, ';'))
        if (item.substr(0, item.find(':')) == name)
            return true;
    return false;
}

} // namespace

std::unique_ptr<DesktopWindow> openQtWindow()
{
    if (QApplication::instance())
        return std::make_unique<QtWindow>();
    const char* const vars[] = {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"};
    const std::string platforms = windowPlatforms(std::getenv(vars[0]), std::getenv(vars[1]), std::getenv(vars[2]));
    if (platforms.empty())
        return nullptr;
    std::string named;
    for (const char* v : vars)
        if (const char* value = std::getenv(v); value && *value)
            named += std::string(named.empty() ? "" : ", ") + v + "=" + value;

    qInstallMessageHandler(qtMessages);
    // Qt keeps a reference to the arguments for its whole life.
    static std::string arg0 = "skpush", arg1 = "-platform", arg2;
    static char* argv[] = {arg0.data(), arg1.data(), nullptr, nullptr};
    static int argc = 3;
    arg2 = platforms + ";" + kLastResort;
    argv[2] = arg2.data();
    auto app = std::make_unique<QApplication>(argc, argv);
    // Qt takes the user's locale for the C library; the run's texts (decimal points in the
    // speed and the totals) are written in the C locale.
    std::setlocale(LC_ALL, "C");
    if (QGuiApplication::platformName() == QLatin1String(kLastResort) && !lists(platforms, kLastResort)) {
        app.reset();
        std::fprintf(stderr, "No display can be reached (%s); the run goes on without its window\n", named.c_str());
        return nullptr;
    }
    app->setQuitOnLastWindowClosed(false);
    return std::make_unique<QtWindow>(std::move(app));
}

} // namespace skpush
