// What a burst of messages costs the window: 10,000 lines logged from
// another thread as fast as it can, and how long the window then takes to
// show the newest, how many panel updates it ran, and how much memory the
// process grew by.  Offscreen, no server.
//
//   message_burst [coalesced|per-message] [N]
//   message_burst relay [MiB]
//
// "coalesced" is the window as it is; "per-message" posts a copy of the
// whole log for every message, as the panel was first fed, for comparison.
// "relay" moves MiB (2,048) through a relay on a network thread of its own,
// loopback in and out, alone and then with 100 lines logged on that thread
// every 10 ms, as a flood of clients that hang up at once leaves them: the
// window showing them, then the window's thread not looking at all until the
// end.  The relay's speed is the figure: the lines must not hold it up.
#include <QApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui/app.hpp"
#include "logger/log_line.hpp"
#include "logger/message_log.hpp"
#include "logger/process_logger.hpp"
#include "net/io.hpp"
#include "net/relay.hpp"
#include "net/tcp_stream.hpp"
#include "testkit/loopback.hpp"

namespace {

// Peak resident size so far, in KiB.
long PeakKib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
}

using asio::ip::tcp;
using hollowgate::net::kUseTuple;

constexpr std::size_t kCall = std::size_t{256} << 10;

asio::awaitable<void> Feed(tcp::socket& s, std::size_t bytes) {
    std::vector<std::byte> data(kCall, std::byte{0x5a});
    for (std::size_t sent = 0; sent < bytes; sent += kCall) {
        if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), kUseTuple); ec) break;
    }
    s.shutdown(tcp::socket::shutdown_send);
}

asio::awaitable<void> Drain(tcp::socket& s) {
    auto buf = std::make_unique_for_overwrite<std::byte[]>(kCall);
    for (;;) {
        if (auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.get(), kCall), kUseTuple); ec) break;
    }
    s.close();  // the relay's other direction ends here
}

struct RelayRun {
    double mbps = 0;
    long lines = 0;
};

// `bytes` through a relay on a network thread; the feed and the drain on a
// second thread.  Every 10 ms while it runs, `linesPerTick` lines are logged
// on the network thread.  The window's thread shows them as they come, or,
// when `stalled`, not until the relay is over.
RelayRun RunRelay(std::size_t bytes, int linesPerTick, bool stalled) {
    asio::io_context network(1), peers(1);
    auto in = hollowgate::testkit::ConnectedPair(peers, &network);
    auto out = hollowgate::testkit::ConnectedPair(network, &peers);
    std::atomic<bool> over = false;
    RelayRun run;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(peers, Feed(in.dialed, bytes), asio::detached);
    asio::co_spawn(
        peers,
        [&]() -> asio::awaitable<void> {
            co_await Drain(out.accepted);
            run.mbps = static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            over = true;
        },
        asio::detached);
    asio::co_spawn(
        network,
        [&]() -> asio::awaitable<void> {
            hollowgate::net::TcpStream client(std::move(in.accepted));
            hollowgate::net::TcpStream upstream(std::move(out.dialed));
            (void)co_await hollowgate::net::Relay(client, upstream, {.idleAfterEnd = std::chrono::seconds(5)});
        },
        asio::detached);
    if (linesPerTick > 0) {
        asio::co_spawn(
            network,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer tick(network);
                while (!over) {
                    for (int i = 0; i < linesPerTick; ++i)
                        hollowgate::logger::ProcessLogger()->error("socks: Failed to get version byte: EOF");
                    run.lines += linesPerTick;
                    tick.expires_after(std::chrono::milliseconds(10));
                    co_await tick.async_wait(kUseTuple);
                }
            },
            asio::detached);
    }
    std::thread networkThread([&] { network.run(); });
    std::thread peersThread([&] { peers.run(); });
    while (!over) {
        if (stalled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }
    networkThread.join();
    peersThread.join();
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "coalesced";
    const int count = argc > 2 ? std::stoi(argv[2]) : (mode == "relay" ? 2048 : 10000);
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

    if (mode == "relay") {
        // The system may refuse a loopback connection.
        try {
            const std::size_t bytes = static_cast<std::size_t>(count) << 20;
            const RelayRun alone = RunRelay(bytes, 0, false);
            std::printf("relay: %d MiB alone at %.0f MB/s\n", count, alone.mbps);
            for (const bool stalled : {false, true}) {
                updates = 0;
                const RelayRun flooded = RunRelay(bytes, 100, stalled);
                const int during = updates;
                QApplication::processEvents();
                std::printf(
                    "relay: %d MiB with %ld lines logged on its thread, window %s, at %.0f MB/s (%.0f %% of alone); "
                    "panel updates %d during, %d after\n",
                    count, flooded.lines, stalled ? "not looking" : "showing them", flooded.mbps, 100 * flooded.mbps / alone.mbps, during,
                    updates - during);
            }
            hollowgate::logger::SetProcessLoggerOutput([](std::string_view) {});
            return 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "relay: %s\n", e.what());
            return 1;
        }
    }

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
