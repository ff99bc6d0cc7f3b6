/*
 * Runs helper programs as child processes and shell commands for the tests. Process owns one child
 * from fork until it is reaped. The server fixtures build on it: each picks a port, passes it on
 * the child's command line and returns from its constructor only once WaitForPort succeeds.
 */
#include "support/processes.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "support/peers.hpp"

namespace hollowgate::test {

Process::Process(std::vector<std::string> argv, const std::string& outputPath) {
    // The pointers refer to argv's own strings, which must stay unchanged until exec; the child
    // has its own copy of them after the fork. execvp finds the end of the list by the null
    // pointer.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    // exec returns only on failure. The child then leaves through _exit, which skips the exit
    // handlers and buffered output it inherited from the test process.
    if (pid_ == 0) {
        // Peers go with the test process, however it ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Peers' chatter would bury the test output.
        int null = outputPath.empty() ? ::open("/dev/null", O_WRONLY) : ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // Only a failed fork throws. A program that cannot be started shows up later, as status 127
    // from Stop or as a port that never opens.
    if (pid_ < 0) throw std::runtime_error("fork failed");
}

Process::~Process() { Kill(); }

void Process::Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once the child is reaped its pid can be reused, so it is forgotten here. That also makes a
    // second Kill, or the destructor after Stop, do nothing.
    pid_ = -1;
}

// Blocks until the child has ended. A child that handles the signal and exits with 3 gives 3; one
// that the signal kills gives -1, as does having no child.
int Process::Stop(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Run(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Output(const std::string& command) {
    std::string out;
    // Captures standard output only. The exit status is dropped, so a command that fails silently
    // and one that prints nothing both give an empty string.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char templ[] = "/tmp/hollowgate-test-XXXXXX";
    path_ = ::mkdtemp(templ);
}

TempDir::~TempDir() { Run("rm -rf '" + path_ + "'"); }

HttpServer::HttpServer(const std::string& directory) : port_(FreePort()) {
    proc_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                                               "--directory", directory, std::to_string(port_)});
    // When this throws, the destructor of HttpServer does not run, but the finished member proc_
    // is still destroyed and kills the child.
    if (!WaitForPort(port_)) throw std::runtime_error("http.server did not start");
}

// command -v is built into the shell, so the lookup goes through system(); status 0 means the name
// was found.
bool HaveProgram(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

SsServer::SsServer(const std::string& method, const std::string& password) : method_(method), password_(password), port_(FreePort()) {
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port_), "-k", password, "-m", method, "-t", "60"});
    if (!WaitForPort(port_)) throw std::runtime_error("ss-server did not start for " + method);
}

// The password is encoded because a character such as '@' in it would otherwise read as the start
// of the host.
std::string SsServer::Url() const { return "ss://" + method_ + ":" + PercentEncode(password_) + "@127.0.0.1:" + std::to_string(port_); }

Microsocks::Microsocks(const std::string& user, const std::string& password) : port_(FreePort()) {
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", user, "-P", password});
    if (!WaitForPort(port_)) throw std::runtime_error("microsocks did not start");
}

}  // namespace hollowgate::test
