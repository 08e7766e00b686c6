// The desktop window on Qt 6 Widgets.
//
// Our event loop stays the one that runs the program. It gives Qt a turn on every pass, so
// also on every pump of a blocking transfer, and when it is idle it waits inside Qt's event
// dispatcher, with its own descriptors as socket notifiers and its next timer as the limit:
// window input, Qt's own timers and the run's timers and sockets all wake the one thread.
// The buttons and the tray icon post their action to the loop, where it runs like a timer
// (an error in it goes to the run's error handler, never through Qt).
#pragma once

#include "frame/view.h"
#include "platform/eventloop.h"
#include "window/desktop.h"

#include <QIcon>
#include <QString>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class QApplication;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSystemTrayIcon;

namespace skpush {

// The upload gauge: a blue bar with its percentage written in the middle, in black over the
// empty part and in white over the bar.
class Gauge final : public QWidget {
public:
    explicit Gauge(QWidget* parent);
    void setValue(int percent);
    int value() const { return value_; }
    QString text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int value_ = 0;
};

// The window's controls, by the names they have in the layout.
struct WindowControls {
    QPlainTextEdit* ConnLog = nullptr;   // the session log
    QLabel* speed = nullptr;             // the speed figure, beside "Kb/sec"
    Gauge* progressgauge2 = nullptr;     // the upload's percentage
    QProgressBar* ProgressBar = nullptr; // the download's progress
    QLineEdit* localfile = nullptr;
    QLineEdit* remotefile = nullptr;
    QPlainTextEdit* Memoagenda = nullptr; // the agenda display
    QPushButton* Button2 = nullptr;       // Hide
    QPushButton* Button5 = nullptr;       // Skip agenda
    QPushButton* Button4 = nullptr;       // Kill
    QPushButton* Button1 = nullptr;       // Abort
    QPlainTextEdit* Memofiles = nullptr;  // the uploaded-files memo
    QListWidget* ListBoxfilestoupload = nullptr;
    QListWidget* ListBoxlocal = nullptr;
};

class QtWindow final : public DesktopWindow, private EventSource {
public:
    // Needs a QApplication. One given here is owned by the window and goes with it.
    explicit QtWindow(std::unique_ptr<QApplication> app = nullptr);
    ~QtWindow() override;
    QtWindow(const QtWindow&) = delete;
    QtWindow& operator=(const QtWindow&) = delete;

    // ---- View
    void logCleared() override;
    void logAdded(const std::string& line) override;
    void agendaAdded(const std::string& line) override;
    void filesAdded(const std::string& line) override;
    void setProgress(int percent) override;
    void setDownloadProgress(int percent) override;
    void setSpeed(const std::string& text) override;
    void setTitle(const std::string& text) override;
    void setCaption(const std::string& text) override;
    void setTrayHint(const std::string& text) override;
    void setTrayImage(int index) override;
    void setTrayVisible(bool visible) override;
    void setWindowState(WindowState state) override;
    void setLocalFile(const std::string& path) override;
    void setRemoteFile(const std::string& name) override;
    void setFilesToUpload(const std::vector<std::string>& names) override;
    void setLocalFiles(const std::vector<std::string>& names) override;

    void bind(Tuploadform* form) override;

    // ---- for a look from outside
    QWidget& window() { return *form_; }
    const WindowControls& controls() const { return c_; }
    QSystemTrayIcon& tray() { return *tray_; }
    int trayImage() const { return trayImage_; }
    // Saves a picture of the window (PNG); false when it cannot be written.
    bool savePicture(const std::string& path);

private:
    // ---- EventSource
    void processPending() override;
    void waitFor(const std::vector<pollfd>& fds, int timeoutMs) override;

    void build();
    // Runs a control's action of the main form on the loop.
    void act(void (Tuploadform::*action)());
    void closeRequested();
    void updateTitle();

    std::unique_ptr<QApplication> app_; // first in, last out
    std::unique_ptr<QWidget> form_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    WindowControls c_;
    QIcon trayIcons_[2];
    int trayImage_ = 0;
    QString caption_, title_;
    Tuploadform* bound_ = nullptr;
    EventLoop* loop_ = nullptr;
    ConsoleView console_;
};

// The window on the platforms the environment names (what DesktopWindow::open gives when
// the window module is loaded); null when no display can be reached.
std::unique_ptr<DesktopWindow> openQtWindow();

} // namespace skpush
