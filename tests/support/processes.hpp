// Real peers as child processes (ss-server, microsocks, python3's
// http.server) and shell helpers.  POSIX only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hollowgate::test {

// A child process, killed and reaped when the object goes.
class Process {
public:
    // Output goes to `outputPath` when given, else nowhere.
    explicit Process(std::vector<std::string> argv, const std::string& outputPath = "");
    // Sends a signal and waits for the exit status; -1 when it was killed.
    int Stop(int signal);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    void Kill();
    int Pid() const { return pid_; }

private:
    int pid_ = -1;
};

// Runs a command line through the shell; returns its exit status.
int Run(const std::string& command);
// Runs a command line and returns what it printed.
std::string Output(const std::string& command);

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// python3's http.server on 127.0.0.1, serving a directory.
class HttpServer {
public:
    explicit HttpServer(const std::string& directory);
    std::uint16_t Port() const { return port_; }
    std::string Url(const std::string& file) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + file; }

private:
    std::uint16_t port_;
    std::unique_ptr<Process> proc_;
};

// True when the program can be found on PATH.
bool HaveProgram(const std::string& name);

// ss-server on 127.0.0.1 with the given method and password.
class SsServer {
public:
    SsServer(const std::string& method, const std::string& password);
    std::uint16_t Port() const { return port_; }
    std::string Url() const;  // ss://method:password@127.0.0.1:port, the password percent-encoded

private:
    std::string method_, password_;
    std::uint16_t port_;
    std::unique_ptr<Process> proc_;
};

// microsocks on 127.0.0.1 with a user and password.
class Microsocks {
public:
    Microsocks(const std::string& user, const std::string& password);
    std::uint16_t Port() const { return port_; }

private:
    std::uint16_t port_;
    std::unique_ptr<Process> proc_;
};

}  // namespace hollowgate::test
