// hollowgate-headless: the local service without a window, for servers,
// tests and benchmarks.  Prints the message log's lines as they come, as
// fast as its standard output takes them.
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "logger/callback_logger.hpp"
#include "logger/process_logger.hpp"
#include "logger/queued_output.hpp"
#include "manager/process_setup.hpp"
#include "manager/socks_server_manager.hpp"
#include "net/address.hpp"
#include "net/process.hpp"
#include "net/program_folder.hpp"

namespace {

constexpr const char* kUsage =
    "usage: hollowgate-headless (--proxy-file FILE | --proxy HOST:PORT:USER:PASS) --servers FILE [--port N]\n"
    "  --proxy-file  a file whose first line is the remote SOCKS5 proxy, host:port:user:password;\n"
    "                - reads it from standard input\n"
    "  --proxy       the same on the command line, where every local user can read the password\n"
    "  --servers     a file of ss:// server lines, one per line (other lines are skipped)\n"
    "  --port        the local SOCKS5 port on 127.0.0.1 and ::1 (default 8000)\n";

// A cut session unwinds in milliseconds; this only bounds a stop that hangs.
constexpr auto kSessionsUnwind = std::chrono::seconds(5);

struct Options {
    std::string proxy;
    std::string serversText;
    std::uint16_t port = hollowgate::manager::kLocalServicePort;
};

int UsageError(const std::string& why) {
    std::cerr << "hollowgate-headless: " << why << "\n" << kUsage;
    return 2;
}

// The first line of a file, or of standard input for "-", without its line break.
std::optional<std::string> ReadFirstLine(const std::string& path) {
    std::string line;
    if (path == "-") {
        if (!std::getline(std::cin, line)) return std::nullopt;
    } else {
        std::ifstream in(path, std::ios::binary);
        if (!in || !std::getline(in, line)) return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<int> Parse(int argc, char** argv, Options& out) {
    bool haveProxy = false, haveServers = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (arg != "--proxy" && arg != "--proxy-file" && arg != "--servers" && arg != "--port") {
            return UsageError("unknown argument " + arg);
        }
        if (i + 1 >= argc) return UsageError(arg + " needs a value");
        std::string value = argv[++i];
        if (arg == "--proxy" || arg == "--proxy-file") {
            if (haveProxy) return UsageError("give the remote proxy once");
            if (arg == "--proxy") {
                out.proxy = value;
            } else if (auto line = ReadFirstLine(value)) {
                out.proxy = std::move(*line);
            } else {
                return UsageError("cannot read the remote proxy from " + value);
            }
            haveProxy = true;
        } else if (arg == "--servers") {
            std::ifstream in(value, std::ios::binary);
            if (!in) return UsageError("cannot read the server list " + value);
            std::ostringstream text;
            text << in.rdbuf();
            out.serversText = text.str();
            haveServers = true;
        } else {
            auto port = hollowgate::net::ParsePort(value, 1);
            if (!port) return UsageError("--port: " + port.error().Text());
            out.port = *port;
        }
    }
    if (!haveProxy) return UsageError("--proxy-file or --proxy is missing");
    if (!haveServers) return UsageError("--servers is missing");
    return std::nullopt;
}

int Run(int argc, char** argv) {
    if (auto ready = hollowgate::manager::SetUpProcess(); !ready) {
        std::cerr << "hollowgate-headless: " << ready.error().Text() << "\n";
        return 1;
    }
    Options options;
    if (auto exitCode = Parse(argc, argv, options)) return *exitCode;

    // Printed by a thread of its own: a reader that stops reading or goes
    // away must not hold up the service.  Made before the manager, so it
    // outlives every thread that logs.
    hollowgate::logger::QueuedOutput output([](std::string_view bytes) { hollowgate::net::WriteStandardOutput(bytes); });
    const hollowgate::logger::MessageCallback print = output.Callback();

    if (auto warning = hollowgate::net::CheckProgramFolder()) print("error", *warning);
    hollowgate::logger::RouteProcessLoggerTo(print);
    // Gone before `output` is: a line logged later must not reach it.
    struct Unroute {
        ~Unroute() {
            hollowgate::logger::SetProcessLoggerOutput([](std::string_view) {});
        }
    } unroute;
    // Taken before the service starts, so a stop asked for at once is not lost.
    asio::io_context waiting;
    asio::signal_set stopSignals(waiting, SIGINT, SIGTERM);

    hollowgate::manager::SocksServerManager manager(options.port);
    print("info", "starting proxy");
    if (!manager.StartServer(options.proxy, options.serversText, print)) return 1;
    print("info", "proxy started");

    stopSignals.async_wait([](const std::error_code&, int) {});
    waiting.run();

    // SIGINT and SIGTERM stop alike: every client is cut with a reset, and
    // each cut session's line is out before "proxy stopped", the last line.
    print("info", "stopping proxy");
    auto stopped = manager.StopServer();
    if (!stopped) {
        print("error", stopped.error().Text());
        return 1;
    }
    if (!manager.WaitForSessions(kSessionsUnwind)) print("error", "some sessions did not end in time");
    print("info", "proxy stopped");
    return 0;
}

}  // namespace

// What escapes (a signal set or thread the system refuses) ends the program
// with its text, not with std::terminate.
int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "hollowgate-headless: " << e.what() << "\n";
        return 1;
    }
}
