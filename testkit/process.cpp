/*
 * Runs and watches the processes that tests need, and reads their figures from /proc. Child forks
 * a program and records its pid in childPids, which OnStopSignal walks to pass a stop on; the same
 * handler sets stopFlag, which ends WaitForPort's loop. Running and Stop both reap an ended child
 * and set pid_ to -1, after which neither touches that pid again. The remaining functions stand
 * alone.
 */
#include "testkit/process.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace hollowgate::testkit {

namespace {

volatile std::sig_atomic_t stopFlag = 0;

// Children the signal handler must take down; a slot is cleared before its
// pid is reaped, so a reused pid is never hit.
constexpr std::size_t kMaxChildren = 32;
// 0 marks a free slot. Atomics let the handler read the table while Register or Unregister changes
// it, where a mutex could deadlock.
std::array<std::atomic<int>, kMaxChildren> childPids{};

extern "C" void OnStopSignal(int) {
    stopFlag = 1;
    for (auto& slot : childPids) {
        int pid = slot.load();
        if (pid > 0) ::kill(pid, SIGTERM);
    }
}

// With all slots taken the pid goes unrecorded, and OnStopSignal does not reach that child.
void Register(int pid) {
    for (auto& slot : childPids) {
        // Reset for each slot, because a failed exchange overwrites it with the value found.
        int empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
}

void Unregister(int pid) {
    for (auto& slot : childPids) {
        int expected = pid;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ProcPath(int pid, const char* leaf) {
    return pid == 0 ? std::string("/proc/self/") + leaf : "/proc/" + std::to_string(pid) + "/" + leaf;
}

}  // namespace

bool StopRequested() { return stopFlag != 0; }

void InstallStopHandlers(std::chrono::seconds bound) {
    // sa_flags stays 0, so without SA_RESTART a signal interrupts a blocking read instead of
    // resuming it. A `bound` of 0 sets no alarm.
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGALRM, &sa, nullptr);
    ::alarm(static_cast<unsigned>(bound.count()));
}

Child::Child(std::string name, std::vector<std::string> argv, std::string logPath) : name_(std::move(name)), logPath_(std::move(logPath)) {
    // execvp wants a null-terminated array of mutable pointers. It is built before the fork, so
    // the child need not allocate; the pointers lead into `argv`, which must not change until
    // then.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int parent = ::getpid();
    // Close-on-exec keeps these descriptors out of the program; the copies dup2 makes at 0, 1 and
    // 2 don't inherit the flag.
    int log = logPath_.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                               : ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
        // Forked from the main thread only, so this follows the driver's life.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Catches a driver that died between the fork and prctl, for which no death signal would
        // come.
        if (::getppid() != parent) ::_exit(127);
        // Until exec the child still has the driver's handler, which would signal its siblings.
        // SIG_DFL also undoes an ignored signal, which exec would pass on.
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
        ::sigaction(SIGALRM, &sa, nullptr);
        ::dup2(null, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (log >= 0) ::close(log);
    if (null >= 0) ::close(null);
    // A failed fork leaves pid_ at -1, which Running and Stop treat as already stopped. A program
    // that can't be executed shows up later, as exit status 127.
    if (pid_ > 0) Register(pid_);
}

Child::~Child() { Stop(SIGTERM, std::chrono::seconds(2)); }

// Reaping discards the exit status, so a Stop after this has returned false gives -1.
bool Child::Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    int r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    Unregister(pid_);
    pid_ = -1;
    return false;
}

int Child::Stop(int signal, std::chrono::milliseconds grace) {
    if (pid_ <= 0) return -1;
    if (signal != 0) ::kill(pid_, signal);
    // waitpid has no time limit, hence the polling every 10 ms. Only after SIGKILL, which can't be
    // caught, does it block.
    auto until = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Unregister(pid_);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Child::LogTail(std::size_t lines) const {
    std::ifstream in(logPath_);
    std::deque<std::string> tail;
    for (std::string line; std::getline(in, line);) {
        tail.push_back(line);
        // Keeps at most `lines` in memory: with 2, a log of a, b, c leaves b, c.
        if (tail.size() > lines) tail.pop_front();
    }
    std::string out;
    for (auto& l : tail) out += "    " + name_ + ": " + l + "\n";
    return out;
}

// Binding to port 0 makes the kernel choose, and getsockname tells which one. The socket is closed
// before returning, so nothing reserves the port. Returns 0 when either call fails.
std::uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

bool WaitForPort(std::uint16_t port, Child* child, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until && !StopRequested()) {
        // Ends the wait early for a child that died, and reaps it.
        if (child != nullptr && !child->Running()) return false;
        // A new socket for each try, since one whose connect failed can't portably be reused.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

double CpuSeconds(int pid) {
    auto stat = ReadAll(ProcPath(pid, "stat"));
    // The command name may hold spaces; the fields start after its ')'.
    auto close = stat.rfind(')');
    // No such process means empty text, and 0 seconds.
    if (close == std::string::npos) return 0;
    // Skips the ')' and the blank after it, so the first field read is the state.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    static const double kTick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // With 100 ticks a second, utime 250 and stime 50 make 3.0 seconds.
    return static_cast<double>(utime + stime) / kTick;
}

std::int64_t RssKiB(int pid) {
    std::istringstream status(ReadAll(ProcPath(pid, "status")));
    for (std::string line; std::getline(status, line);) {
        // Past the six characters of the label, strtoll skips the padding and stops before the
        // unit. A process without this line, such as a zombie, gives -1.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// When a process counts itself, the descriptor opendir holds is included.
int FdCount(int pid) {
    DIR* dir = ::opendir(ProcPath(pid, "fd").c_str());
    if (dir == nullptr) return -1;
    int n = 0;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    return n;
}

TempDir::TempDir() {
    char templ[] = "/tmp/hollowgate-XXXXXX";
    // mkdtemp fills in the X's in place. On failure path_ stays empty and the destructor removes
    // nothing.
    if (::mkdtemp(templ) != nullptr) path_ = templ;
}

TempDir::~TempDir() {
    if (path_.empty() || keep_) return;
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty PATH entry stands for the current directory.
        auto candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

int Shell(const std::string& command) {
    int status = std::system(command.c_str());
    // -1 when a signal ended the shell or system() itself failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ShellOutput(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

std::string PercentEncode(std::string_view s) {
    std::string out;
    // Unsigned, because isalnum is undefined for negative values and %02X would print a
    // sign-extended byte too long: 0xE9 must give "%E9".
    for (unsigned char c : s) {
        if (std::isalnum(c) || std::string_view("-._~").find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string CommandOutput(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "";
    // execvp takes mutable pointers, so they lead into a copy. No shell is involved, and each
    // argument arrives as it stands.
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    args.reserve(copy.size() + 1);
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    int pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(fds[1], 1);
        ::dup2(null, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // Ends once no write end is open, which is why the parent has closed its own. Draining comes
    // before waitpid, since a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    if (pid > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    return out;
}

}  // namespace hollowgate::testkit
