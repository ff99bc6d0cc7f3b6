// The test kit that the tests and the benchmarks share: child processes
// that die with the driver, what /proc tells about them, temporary folders,
// files, programs, free loopback ports.  Everything here is loopback and
// Linux only.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hollowgate::testkit {

template <typename T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> Fail(std::string why) { return std::unexpected(std::move(why)); }

// Set by SIGINT, SIGTERM or the run's own time bound; every loop looks at it.
bool StopRequested();
// SIGINT, SIGTERM and SIGALRM stop the run; the alarm fires after `bound`.
void InstallStopHandlers(std::chrono::seconds bound);

// A child process with its output in a file (nowhere when `logPath` is
// empty).  Killed with the driver (PR_SET_PDEATHSIG), stopped and reaped
// when the object goes.
class Child {
public:
    Child(std::string name, std::vector<std::string> argv, std::string logPath = "");
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    const std::string& Name() const { return name_; }
    int Pid() const { return pid_; }
    bool Running();
    // Sends `signal` (0 sends none: waits for it to end by itself), then
    // SIGKILL when it lingers past `grace`.  Returns its exit status, or -1
    // when a signal ended it or it had already been stopped.
    int Stop(int signal = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(10));
    // The last lines it printed, for a failure report.
    std::string LogTail(std::size_t lines = 8) const;

private:
    std::string name_;
    std::string logPath_;
    int pid_ = -1;
};

// A port that was free on 127.0.0.1 a moment ago.
std::uint16_t FreePort();
// Until something accepts on 127.0.0.1:port, or the child dies, or the timeout.
bool WaitForPort(std::uint16_t port, Child* child = nullptr, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A child and the port it listens on.
using Started = std::pair<std::unique_ptr<Child>, std::uint16_t>;

// A port found free can be taken by someone's outgoing connection before the
// child binds it: a child that can't listen gets another port.
template <typename Make>
Result<Started> StartListening(const std::string& what, Make make) {
    std::string tail;
    for (int attempt = 0; attempt < 3 && !StopRequested(); ++attempt) {
        auto port = FreePort();
        Result<std::unique_ptr<Child>> child = make(port);
        if (!child) return Fail(child.error());
        if (WaitForPort(port, child->get())) return Started{std::move(*child), port};
        tail = (*child)->LogTail();
    }
    return Fail(what + " did not start\n" + tail);
}

// utime + stime, in seconds; pid 0 means this process.
double CpuSeconds(int pid);
// VmRSS in KiB.
std::int64_t RssKiB(int pid);
// Open descriptors.
int FdCount(int pid);

// A fresh directory under /tmp, removed with everything in it at the end.
// Not copyable: one owner removes it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    // Leaves it in place, for the logs of a failed run.
    void Keep() { keep_ = true; }

private:
    std::string path_;
    bool keep_ = false;
};

bool WriteFile(const std::string& path, const std::string& text);
// The whole file; empty when it can't be read.
std::string ReadFile(const std::string& path);
// The absolute path of a program: as given when it has a slash, else from PATH.
std::string FindProgram(const std::string& name);
// What a command prints on stdout; empty when it can't be run.
std::string CommandOutput(const std::vector<std::string>& argv);
// A command line run by /bin/sh: its exit status, and what it prints.
int Shell(const std::string& command);
std::string ShellOutput(const std::string& command);

// Percent-encodes all but RFC 3986's unreserved characters (for ss:// passwords).
std::string PercentEncode(std::string_view s);

}  // namespace hollowgate::testkit
