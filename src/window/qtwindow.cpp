#include "window/qtwindow.h"

#include "frame/uploadform.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace skpush {

namespace {

// The window's client area and its fonts and colours.
constexpr int kClientWidth = 732;
constexpr int kClientHeight = 552;
constexpr int kFontPixels = 11;
const QColor kNavy(0, 0, 128);
const QColor kGaugeBlue(0, 0, 255);

// A line longer than this is cut for the display; the session log itself keeps it whole.
constexpr qsizetype kMaxDisplayChars = 4096;

// A display line as the window shows it: one line, whatever bytes it came with (a control
// character shows as a blank, bytes that are not UTF-8 as the replacement character), cut
// when it is very long.
QString displayText(const std::string& text)
{
    QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    if (s.size() > kMaxDisplayChars) {
        s.truncate(kMaxDisplayChars);
        s += QChar(0x2026);
    }
    for (QChar& ch : s)
        if (ch.category() == QChar::Other_Control || ch == QChar::LineSeparator || ch == QChar::ParagraphSeparator)
            ch = QLatin1Char(' ');
    return s;
}

QFont fontOf(QStringList families, bool bold = false)
{
    families << QStringLiteral("DejaVu Sans") << QStringLiteral("sans-serif");
    QFont f;
    f.setFamilies(families);
    f.setPixelSize(kFontPixels);
    f.setBold(bold);
    return f;
}

// The tray icon: a navy disc with an arrow going up, white at rest (image 0) and orange while
// data moves (image 1).
QIcon trayIcon(bool moving)
{
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kNavy);
    p.drawEllipse(QRectF(1, 1, 30, 30));
    p.setBrush(moving ? QColor(255, 150, 0) : QColor(Qt::white));
    const QPointF arrow[] = {{16, 4}, {27, 16}, {20, 16}, {20, 27}, {12, 27}, {12, 16}, {5, 16}};
    p.drawPolygon(arrow, static_cast<int>(std::size(arrow)));
    return QIcon(pm);
}

// The main form's window: closing it (the title bar's button) is left to the owner.
class FormWidget final : public QWidget {
public:
    std::function<void()> onClose;

protected:
    void closeEvent(QCloseEvent* event) override
    {
        event->ignore();
        if (onClose)
            onClose();
    }
};

// A label in navy. One that must end before `right` (a control beside it would hide its
// end) is narrowed when the font at hand is wider than the one the layout was made for.
QLabel* label(QWidget* parent, const char* name, const QString& text, int x, int y, QFont font, int right = 0)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    if (right > x) {
        const int width = QFontMetrics(font).horizontalAdvance(text);
        if (width > right - x)
            font.setStretch(std::max(50, 100 * (right - x) / width));
    }
    l->setFont(font);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, kNavy);
    l->setPalette(pal);
    l->move(x, y);
    l->adjustSize();
    return l;
}

QPlainTextEdit* memo(QWidget* parent, const char* name, int x, int y, int w, int h)
{
    auto* m = new QPlainTextEdit(parent);
    m->setObjectName(QLatin1String(name));
    m->setReadOnly(true);
    m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m->setGeometry(x, y, w, h);
    return m;
}

QLineEdit* edit(QWidget* parent, const char* name, int x, int y, int w)
{
    auto* e = new QLineEdit(parent);
    e->setObjectName(QLatin1String(name));
    e->setReadOnly(true);
    e->setGeometry(x, y, w, 21);
    return e;
}

QListWidget* list(QWidget* parent, const char* name, int x, int y, int w, int h)
{
    auto* l = new QListWidget(parent);
    l->setObjectName(QLatin1String(name));
    l->setGeometry(x, y, w, h);
    return l;
}

QPushButton* button(QWidget* parent, const char* name, const char* caption, int y)
{
    auto* b = new QPushButton(QString::fromLatin1(caption), parent);
    b->setObjectName(QLatin1String(name));
    b->setGeometry(18, y, 75, 25);
    return b;
}

void fill(QListWidget* l, const std::vector<std::string>& names)
{
    l->clear();
    for (const auto& n : names)
        l->addItem(displayText(n));
}

void append(QPlainTextEdit* m, const std::string& line)
{
    // A reader who scrolled back keeps the place; otherwise the newest line shows.
    QScrollBar* bar = m->verticalScrollBar();
    const bool atEnd = bar->value() == bar->maximum();
    m->appendPlainText(displayText(line));
    if (atEnd)
        bar->setValue(bar->maximum());
}

} // namespace

// ---- the gauge

Gauge::Gauge(QWidget* parent) : QWidget(parent) {}

void Gauge::setValue(int percent)
{
    percent = std::clamp(percent, 0, 100);
    if (percent == value_)
        return;
    value_ = percent;
    update();
}

QString Gauge::text() const { return QString::number(value_) + QLatin1Char('%'); }

void Gauge::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRect r = rect();
    p.fillRect(r, Qt::white);
    const QRect inner = r.adjusted(1, 1, -1, -1);
    const QRect bar(inner.left(), inner.top(), inner.width() * value_ / 100, inner.height());
    p.fillRect(bar, kGaugeBlue);
    p.setFont(font());
    p.setPen(Qt::black);
    p.setClipRect(inner.adjusted(bar.width(), 0, 0, 0));
    p.drawText(inner, Qt::AlignCenter, text());
    p.setPen(Qt::white);
    p.setClipRect(bar);
    p.drawText(inner, Qt::AlignCenter, text());
    p.setClipping(false);
    p.setPen(Qt::gray);
    p.drawRect(r.adjusted(0, 0, -1, -1));
}

// ---- the window

QtWindow::QtWindow(std::unique_ptr<QApplication> app) : app_(std::move(app))
{
    trayIcons_[0] = trayIcon(false);
    trayIcons_[1] = trayIcon(true);
    build();
}

QtWindow::~QtWindow()
{
    // A picture of the window as the run left it, for support and tests.
    if (const char* picture = std::getenv("SKPUSH_WINDOW_PICTURE"); picture && *picture)
        savePicture(picture);
    if (loop_)
        loop_->setEventSource(nullptr);
    tray_.reset();
    form_.reset();
}

void QtWindow::build()
{
    auto form = std::make_unique<FormWidget>();
    form->onClose = [this] { closeRequested(); };
    form_ = std::move(form);
    QWidget* w = form_.get();
    w->setObjectName(QStringLiteral("uploadForm"));
    w->setFixedSize(kClientWidth, kClientHeight);
    w->setFont(fontOf({QStringLiteral("Tahoma")}));
    w->setWindowIcon(trayIcons_[0]);
    const QFont labelFont = fontOf({QStringLiteral("MS Sans Serif")});

    c_.ConnLog = memo(w, "ConnLog", 8, 14, 450, 210);
    label(w, "Label2", QStringLiteral("Upload progress"), 115, 224, labelFont);
    label(w, "Label3", QStringLiteral("Kb/sec"), 218, 224, labelFont);
    c_.speed = label(w, "speed", QStringLiteral("---"), 256, 224, labelFont);
    c_.progressgauge2 = new Gauge(w);
    c_.progressgauge2->setObjectName(QStringLiteral("progressgauge2"));
    c_.progressgauge2->setGeometry(17, 239, 289, 17);
    c_.ProgressBar = new QProgressBar(w);
    c_.ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
    c_.ProgressBar->setRange(0, 100);
    c_.ProgressBar->setValue(0);
    c_.ProgressBar->setTextVisible(false);
    c_.ProgressBar->setGeometry(313, 239, 140, 16);
    label(w, "Label7", QStringLiteral("Current download progress"), 323, 257, labelFont, 463);
    label(w, "local", QStringLiteral("Local File Name"), 107, 258, labelFont);
    c_.localfile = edit(w, "localfile", 16, 273, 441);
    label(w, "Label6", QStringLiteral("Remote File Name"), 102, 295, labelFont);
    c_.remotefile = edit(w, "remotefile", 16, 309, 441);
    label(w, "Label1", QStringLiteral("Current Agenda Item"), 299, 337, fontOf({QStringLiteral("MS Sans Serif")}, true));
    c_.Memoagenda = memo(w, "Memoagenda", 245, 356, 212, 92);
    c_.Button2 = button(w, "Button2", "Hide", 340);
    c_.Button5 = button(w, "Button5", "Skip agenda", 372);
    c_.Button4 = button(w, "Button4", "Kill", 400);
    c_.Button1 = button(w, "Button1", "Abort", 428);
    c_.Memofiles = memo(w, "Memofiles", 5, 456, 452, 92);
    label(w, "Label4", QStringLiteral("Files To Upload"), 480, 0, fontOf({QStringLiteral("Tahoma")}));
    c_.ListBoxfilestoupload = list(w, "ListBoxfilestoupload", 464, 14, 259, 534);
    c_.ListBoxlocal = list(w, "ListBoxlocal", 488, 376, 201, 97);

    QObject::connect(c_.Button1, &QPushButton::clicked, w, [this] { act(&Tuploadform::Button1Click); });
    QObject::connect(c_.Button2, &QPushButton::clicked, w, [this] { act(&Tuploadform::Button2Click); });
    QObject::connect(c_.Button4, &QPushButton::clicked, w, [this] { act(&Tuploadform::Button4Click); });
    QObject::connect(c_.Button5, &QPushButton::clicked, w, [this] { act(&Tuploadform::Button5Click); });

    tray_ = std::make_unique<QSystemTrayIcon>(trayIcons_[0]);
    tray_->setToolTip(QString::fromLatin1(kTrayHint));
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, w, [this](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::Trigger)
            act(&Tuploadform::TrayIcon1Click);
        else if (why == QSystemTrayIcon::DoubleClick)
            act(&Tuploadform::TrayIcon1DblClick);
    });
    caption_ = QString::fromLatin1(kCaption);
    updateTitle();
}

void QtWindow::bind(Tuploadform* form)
{
    if (loop_)
        loop_->setEventSource(nullptr);
    bound_ = form;
    loop_ = form ? &form->run().loop : nullptr;
    if (loop_)
        loop_->setEventSource(this);
}

void QtWindow::act(void (Tuploadform::*action)())
{
    if (!loop_)
        return;
    loop_->post([this, action] {
        if (bound_)
            (bound_->*action)();
    });
}

// Closing the window is "Abort", and then the run closes whatever the connection, as a
// service manager's stop does headless.
void QtWindow::closeRequested()
{
    if (!loop_) {
        form_->hide();
        return;
    }
    loop_->post([this] {
        if (!bound_)
            return;
        loop_->dispatch([this] { bound_->Button1Click(); });
        bound_->Close();
    });
}

// ---- sharing the loop

void QtWindow::processPending()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // The window system sends what was painted when the dispatcher is about to block, which a
    // pass that does not wait never reaches: without this, a window would stand still for the
    // whole of a transfer.
    if (auto* d = QAbstractEventDispatcher::instance())
        emit d->aboutToBlock();
}

void QtWindow::waitFor(const std::vector<pollfd>& fds, int timeoutMs)
{
    // Each descriptor of the loop wakes the dispatcher; what is ready is read by the loop.
    std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
    auto notify = [&](int fd, QSocketNotifier::Type type) {
        const bool known = std::any_of(notifiers.begin(), notifiers.end(), [&](const auto& n) {
            return n->socket() == fd && n->type() == type;
        });
        if (!known)
            notifiers.push_back(std::make_unique<QSocketNotifier>(fd, type));
    };
    for (const pollfd& p : fds) {
        if (p.events & POLLIN)
            notify(p.fd, QSocketNotifier::Read);
        if (p.events & POLLOUT)
            notify(p.fd, QSocketNotifier::Write);
    }
    QTimer limit;
    if (timeoutMs >= 0) {
        limit.setSingleShot(true);
        limit.setTimerType(Qt::PreciseTimer);
        limit.start(timeoutMs);
    }
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// ---- what the window shows

void QtWindow::logCleared() { c_.ConnLog->clear(); }

void QtWindow::logAdded(const std::string& line)
{
    console_.logAdded(line);
    append(c_.ConnLog, line);
}

void QtWindow::agendaAdded(const std::string& line) { append(c_.Memoagenda, line); }

void QtWindow::filesAdded(const std::string& line) { append(c_.Memofiles, line); }

void QtWindow::setProgress(int percent) { c_.progressgauge2->setValue(percent); }

void QtWindow::setDownloadProgress(int percent) { c_.ProgressBar->setValue(std::clamp(percent, 0, 100)); }

void QtWindow::setSpeed(const std::string& text)
{
    c_.speed->setText(displayText(text));
    c_.speed->adjustSize();
}

void QtWindow::setTitle(const std::string& text)
{
    title_ = displayText(text);
    updateTitle();
}

void QtWindow::setCaption(const std::string& text)
{
    caption_ = displayText(text);
    updateTitle();
}

// The window's title bar (and the task bar) show the run's title, while it has one, ahead of
// the caption.
void QtWindow::updateTitle()
{
    const QString t = title_.isEmpty() ? caption_ : title_ + QStringLiteral(" - ") + caption_;
    if (form_->windowTitle() != t)
        form_->setWindowTitle(t);
}

void QtWindow::setTrayHint(const std::string& text)
{
    const QString t = displayText(text);
    if (tray_->toolTip() != t)
        tray_->setToolTip(t);
}

void QtWindow::setTrayImage(int index)
{
    index = index == 1 ? 1 : 0;
    if (index == trayImage_)
        return;
    trayImage_ = index;
    tray_->setIcon(trayIcons_[index]);
}

void QtWindow::setTrayVisible(bool visible) { tray_->setVisible(visible); }

void QtWindow::setWindowState(WindowState state)
{
    switch (state) {
    case WindowState::Hidden:
        form_->hide();
        break;
    case WindowState::Minimized:
        form_->showMinimized();
        break;
    case WindowState::Shown:
        form_->showNormal();
        form_->raise();
        break;
    }
}

void QtWindow::setLocalFile(const std::string& path) { c_.localfile->setText(displayText(path)); }

void QtWindow::setRemoteFile(const std::string& name) { c_.remotefile->setText(displayText(name)); }

void QtWindow::setFilesToUpload(const std::vector<std::string>& names) { fill(c_.ListBoxfilestoupload, names); }

void QtWindow::setLocalFiles(const std::vector<std::string>& names) { fill(c_.ListBoxlocal, names); }

bool QtWindow::savePicture(const std::string& path)
{
    return form_->grab().save(QString::fromStdString(path), "PNG");
}

} // namespace skpush
