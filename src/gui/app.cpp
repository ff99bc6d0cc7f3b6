#include "gui/app.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <utility>

#include "gui/default_servers.hpp"
#include "logger/callback_logger.hpp"
#include "logger/process_logger.hpp"

namespace hollowgate::gui {

namespace {

QLabel* Caption(const char* text, QWidget* parent) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    label->setWordWrap(false);
    return label;
}

// The caption above a control, as its buddy; a screen reader names the
// control with the caption's words and reads the description after them.
QLabel* CaptionFor(const char* text, QWidget* control, const char* description, QWidget* parent) {
    auto* label = Caption(text, parent);
    label->setBuddy(control);
    QString name = label->text();
    if (name.endsWith(':')) name.chop(1);
    control->setAccessibleName(name);
    control->setAccessibleDescription(QString::fromUtf8(description));
    return label;
}

// WCAG AA's least contrast for text of the button caption's size.
constexpr double kLeastContrast = 4.5;

double Luminance(const QColor& c) {
    auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double Contrast(const QColor& a, const QColor& b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The theme's accent, made darker (or lighter, under a light caption's
// opposite) only as far as the caption needs to read plainly on it.
QColor ButtonFill(const QColor& accent, const QColor& ink) {
    const bool lightInk = Luminance(ink) > 0.5;
    QColor fill = accent;
    for (int i = 0; i < 40 && Contrast(fill, ink) < kLeastContrast; ++i) fill = lightInk ? fill.darker(104) : fill.lighter(104);
    return fill;
}

// Enter and Return press the button as Space does: a push button outside a
// dialog takes Space alone.
class EnterClicks : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
        if (!key->isAutoRepeat()) static_cast<QAbstractButton*>(watched)->click();
        return true;
    }
};

// A multi-line entry that never wraps, at least `lines` text lines high; its
// size does not follow its text.
QPlainTextEdit* TextEntry(int lines, QWidget* parent) {
    auto* entry = new QPlainTextEdit(parent);
    entry->setLineWrapMode(QPlainTextEdit::NoWrap);
    entry->setTabChangesFocus(true);
    const int frame = entry->frameWidth() * 2;
    const int margins = static_cast<int>(entry->document()->documentMargin() * 2);
    // Long lines bring a horizontal scroll bar; the lines stay visible above it.
    const int scrollBar = entry->horizontalScrollBar()->sizeHint().height();
    entry->setFixedHeight(entry->fontMetrics().lineSpacing() * lines + frame + margins + scrollBar);
    return entry;
}

}  // namespace

App::App(manager::SocksServerManager& manager) : socksServerManager(manager) {}

App::~App() {
    // Threads of the service may still write messages; they must not reach
    // a panel that is gone.
    if (messageLog_) messageLog_->DetachPanel();
    logger::SetProcessLoggerOutput([](std::string_view) {});
    windowOwner_.reset();
}

void App::Run() { renderGui(); }

void App::ReportAtStart(std::string message) { startErrors_.push_back(std::move(message)); }

void App::renderGui() {
    // Qt also reads QtProject\qtlogging.ini in the shared configuration
    // folders (C:\ProgramData on Windows), which any user may create.  Rules
    // from the environment are applied last, after any file's, and these
    // name every category and level, so no file changes what is logged.
    // Not QLoggingCategory::setFilterRules: called before the application
    // exists, it makes Qt read its rules before qt.conf, and so look for
    // ..\lib\libQt6Core.a outside the program's folder.
    qputenv("QT_LOGGING_RULES", "*.debug=false;*.info=false;*.warning=true;*.critical=true");
    // No application identifier: nothing is stored per application.
    std::unique_ptr<QApplication> ownApp;
    if (QApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "hollowgate";
        static char* argv[] = {name, nullptr};
        ownApp = std::make_unique<QApplication>(argc, argv);
    }
    BuildWindow();
    window->show();
    QApplication::exec();
    // Widgets go before the application object does.
    messageLog_->DetachPanel();
    windowOwner_.reset();
    window = nullptr;
}

void App::BuildWindow() {
    windowOwner_ = std::make_unique<QWidget>();
    window = windowOwner_.get();
    // A fixed-size window: no maximise button and, on Windows, no sizing
    // border either.
    window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);

    proxyURLEntry = new QLineEdit(QStringLiteral("1.1.1.1:12324:username:password"), window);

    shadowsocksURLEntry = TextEntry(4, window);
    shadowsocksURLEntry->setPlainText(QString::fromUtf8(kDefaultServerList.data(), static_cast<qsizetype>(kDefaultServerList.size())));

    auto* info = Caption("Local proxy will be available as socks5://127.0.0.1:8000", window);
    QFont bold = info->font();
    bold.setBold(true);
    info->setFont(bold);

    textArea_ = TextEntry(8, window);

    // The panel is updated on the GUI thread with the log as it is then; the
    // caller never waits for it, and a burst of messages queues one update.
    QPointer<QPlainTextEdit> panel = textArea_;
    auto self = std::make_shared<std::weak_ptr<logger::MessageLog>>();  // set before any message can come
    messageLog_ = std::make_shared<logger::MessageLog>([panel, self] {
        QMetaObject::invokeMethod(
            panel.data(),
            [panel, log = *self] {
                auto shared = log.lock();
                if (panel && shared) panel->setPlainText(QString::fromStdString(shared->TakeForPanel()));
            },
            Qt::QueuedConnection);
    });
    *self = messageLog_;
    logsCallback_ = logger::SharedCallback(messageLog_);
    logger::RouteProcessLoggerTo(logsCallback_);
    for (const auto& message : startErrors_) logsCallback_("error", message);
    startErrors_.clear();

    startStopButton = new QPushButton(QStringLiteral("Start proxy"), window);
    // Prominent: filled with the theme's accent colour, caption in its
    // background colour.  The frame is the fill's colour until the button
    // has the keyboard's focus, then the text colour.
    const QPalette& palette = window->palette();
    const QColor ink = palette.color(QPalette::Window);
    const QString fill = ButtonFill(palette.color(QPalette::Highlight), ink).name();
    startStopButton->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; border: 2px solid %1;"
                                                  " border-radius: 4px; padding: 4px 10px; font-weight: bold; }"
                                                  "QPushButton:focus { border-color: palette(window-text); }"
                                                  "QPushButton:pressed { background-color: palette(dark); }")
                                       .arg(fill, ink.name()));
    startStopButton->setAutoDefault(false);
    startStopButton->installEventFilter(new EnterClicks(startStopButton));
    QObject::connect(startStopButton, &QPushButton::clicked, [this] { OnTap(); });

    auto* layout = new QVBoxLayout(window);
    layout->addWidget(info);
    layout->addWidget(CaptionFor("Remote proxy url:", proxyURLEntry, "host:port:user:password", window));
    layout->addWidget(proxyURLEntry);
    layout->addWidget(CaptionFor("Shadowsocks urls:", shadowsocksURLEntry, "One ss:// URL per line", window));
    layout->addWidget(shadowsocksURLEntry);
    layout->addWidget(startStopButton);
    layout->addWidget(CaptionFor("Messages:", textArea_, "Newest line first", window));
    layout->addWidget(textArea_);
    // Tab walks the entries, then the button, then the panel.
    QWidget::setTabOrder(proxyURLEntry, shadowsocksURLEntry);
    QWidget::setTabOrder(shadowsocksURLEntry, startStopButton);
    QWidget::setTabOrder(startStopButton, textArea_);
    // Exactly as large as the content needs, and not resizable.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    SetRunning(false);
}

void App::OnTap() {
    if (proxyStarted) {
        stopProxy(logsCallback_);
    } else {
        startProxy(proxyURLEntry->text().toStdString(), shadowsocksURLEntry->toPlainText().toStdString(), logsCallback_);
    }
}

// Everything the window shows of the service's state, in one place: the
// entries can't change while it runs.
void App::SetRunning(bool running) {
    proxyStarted = running;
    proxyURLEntry->setEnabled(!running);
    shadowsocksURLEntry->setEnabled(!running);
    window->setWindowTitle(running ? kTitleStarted : kTitleStopped);
    window->setAccessibleName(window->windowTitle());
    startStopButton->setText(running ? QStringLiteral("Stop proxy") : QStringLiteral("Start proxy"));
    startStopButton->update();
}

void App::startProxy(const std::string& proxyText, const std::string& listText, const logger::MessageCallback& logsCallback) {
    logsCallback("info", "starting proxy");
    if (!socksServerManager.StartServer(proxyText, listText, logsCallback)) return;
    SetRunning(true);
    logsCallback("info", "proxy started");
}

void App::stopProxy(const logger::MessageCallback& logsCallback) {
    logsCallback("info", "stopping proxy");
    auto stopped = socksServerManager.StopServer();
    if (!stopped) {
        logsCallback("error", stopped.error().Text());
        return;
    }
    SetRunning(false);
    logsCallback("info", "proxy stopped");
}

}  // namespace hollowgate::gui
