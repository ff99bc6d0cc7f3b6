// What a burst of messages costs the window: 10,000 lines logged from
// another thread as fast as it can, and how long the window then takes to
// show the newest, how many panel updates it ran, and how much memory the
// process grew by.  Offscreen, no server.
//
//   message_burst [coalesced|per-message] [N]
//
// "coalesced" is the window as it is; "per-message" posts a copy of the
// whole log for every message, as the panel was first fed, for comparison.
#include <QApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QPlainTextEdit>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "gui/app.hpp"
#include "logger/log_line.hpp"
#include "logger/message_log.hpp"
#include "logger/process_logger.hpp"

namespace {

// Peak resident size so far, in KiB.
long PeakKib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "coalesced";
    const int count = argc > 2 ? std::stoi(argv[2]) : 10000;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qapp(argc, argv);
    hollowgate::manager::SocksServerManager manager;  // never started
    hollowgate::gui::App app(manager);
    app.BuildWindow();
    app.Window()->show();
    QPlainTextEdit* panel = app.MessagesPanel();
    int updates = 0;
    QObject::connect(panel, &QPlainTextEdit::textChanged, [&] { ++updates; });
    QApplication::processEvents();

    // The old way: every message posts the whole log to the panel.
    std::mutex oldMutex;
    std::string oldLog;
    auto perMessage = [&](std::string_view message) {
        std::lock_guard lock(oldMutex);
        oldLog = hollowgate::logger::PushLogLine(hollowgate::logger::FormatLogLine("error", message, hollowgate::logger::LocalTimeOfDay()),
                                                 oldLog);
        QMetaObject::invokeMethod(
            panel, [panel, text = QString::fromStdString(oldLog)] { panel->setPlainText(text); }, Qt::QueuedConnection);
    };

    const long peakBefore = PeakKib();
    const QString last = QString(" - message %1").arg(count - 1);
    QElapsedTimer clock;
    clock.start();
    std::thread burst([&] {
        for (int i = 0; i < count; ++i) {
            const std::string message = "message " + std::to_string(i);
            if (mode == "per-message") {
                perMessage(message);
            } else {
                hollowgate::logger::ProcessLogger()->error("{}", message);
            }
        }
    });
    for (;;) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        if (panel->toPlainText().section('\n', 0, 0).endsWith(last)) break;
        if (clock.elapsed() > 120000) {
            std::fprintf(stderr, "the newest line never showed\n");
            burst.join();
            return 1;
        }
    }
    const qint64 shown = clock.elapsed();
    burst.join();
    QApplication::processEvents();
    std::printf("%s: %d messages, newest shown after %lld ms, %d panel updates, peak resident size +%ld KiB\n", mode.c_str(), count,
                static_cast<long long>(shown), updates, PeakKib() - peakBefore);
    hollowgate::logger::SetProcessLoggerOutput([](std::string_view) {});
    return 0;
}
