/*
 * Runs the headless program as a child process and reads its log back. The constructor writes the
 * input files, starts the child and, without a redirect, waits for its start message; WithoutTimes
 * makes log text comparable between runs.
 */
#include "support/headless.hpp"

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/hostile_peers.hpp"

namespace hollowgate::test {

Headless::Headless(const std::string& proxy, const std::string& serverList, const testkit::TempDir& dir, const std::string& redirect)
    : port_(testkit::FreePort()), outPath_(dir.Path() + "/headless-" + std::to_string(port_) + ".log") {
    std::string listPath = dir.Path() + "/servers-" + std::to_string(port_) + ".txt";
    // The temporary stream closes at the semicolon, so the file is complete before the child
    // starts.
    std::ofstream(listPath) << serverList;
    std::string proxyPath = dir.Path() + "/proxy-" + std::to_string(port_) + ".txt";
    std::ofstream(proxyPath) << proxy << "\n";
    std::vector<std::string> argv{HOLLOWGATE_HEADLESS, "--proxy-file", proxyPath, "--servers", listPath, "--port", std::to_string(port_)};
    // exec replaces the shell, so the child's pid and the signals sent to it belong to the program
    // itself. The last "sh" fills $0, which leaves "$@" as the program and its arguments.
    if (!redirect.empty()) argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" " + redirect, "sh"});
    proc_ = std::make_unique<testkit::Child>("hollowgate-headless", argv, outPath_);
    if (!redirect.empty()) return;
    // Its own word, not a probe connection, which would leave a line.
    if (!WaitForLog("proxy started")) throw std::runtime_error("hollowgate-headless did not start: " + Log());
}

std::string Headless::Log() const { return testkit::ReadFile(outPath_); }

bool Headless::WaitForLog(std::string_view text, std::chrono::milliseconds guard) const {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, guard);
}

std::string WithoutTimes(const std::string& log) {
    std::string out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        auto at = line.find("] ");
        // "[info] 12:34:56 - up" becomes "[info] T - up": the time starts at `at` + 2 and is eight
        // characters long, and " - " must follow at `at` + 10. Digits are checked, not their
        // range.
        bool timeOk = at != std::string::npos && line.size() >= at + 13 && line.compare(at + 10, 3, " - ") == 0;
        for (std::size_t i = 0; timeOk && i < 8; ++i) {
            timeOk = (i % 3 == 2) ? line[at + 2 + i] == ':' : std::isdigit(static_cast<unsigned char>(line[at + 2 + i])) != 0;
        }
        out += timeOk ? line.substr(0, at + 2) + "T" + line.substr(at + 10) : "BAD TIME: " + line;
        out += "\n";
    }
    return out;
}

}  // namespace hollowgate::test
