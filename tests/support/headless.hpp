// hollowgate-headless as a child process on a free port, started from files
// of a temporary folder, with its message log in a file (POSIX).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "testkit/process.hpp"

namespace hollowgate::test {

class Headless {
public:
    // Its standard output goes to a log file, and this returns once the
    // program has said "proxy started" (it throws when it never does).
    // Given `redirect` (a shell redirection: ">&-", or into a pipe), standard
    // output goes there instead, and the caller waits for the start.
    Headless(const std::string& proxy, const std::string& serverList, const testkit::TempDir& dir, const std::string& redirect = "");
    std::uint16_t Port() const { return port_; }
    int Stop(int signal) { return proc_->Stop(signal); }
    bool Running() { return proc_->Running(); }
    int Pid() const { return proc_->Pid(); }
    // Standard output when it went to the log file; standard error always.
    std::string Log() const;
    // Until the log holds `text`, or `guard` has passed.
    bool WaitForLog(std::string_view text, std::chrono::milliseconds guard = std::chrono::seconds(30)) const;

private:
    std::uint16_t port_;
    std::string outPath_;
    std::unique_ptr<testkit::Child> proc_;
};

// The log with each line's time of day replaced by "T", after checking its form.
std::string WithoutTimes(const std::string& log);

}  // namespace hollowgate::test
