#include "net/io.hpp"
#include "support/peers.hpp"

#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace hollowgate::test {

using asio::ip::tcp;

std::uint16_t FreePort() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

bool WaitForPort(std::uint16_t port, int timeoutMs) {
    asio::io_context io;
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        tcp::socket s(io);
        std::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

Process::Process(std::vector<std::string> argv, const std::string& outputPath) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        // Peers go with the test process, however it ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Peers' chatter would bury the test output.
        int null = outputPath.empty() ? ::open("/dev/null", O_WRONLY)
                                      : ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
}

Process::~Process() { Kill(); }

void Process::Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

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
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

TempDir::TempDir() {
    char templ[] = "/tmp/hollowgate-test-XXXXXX";
    path_ = ::mkdtemp(templ);
}

TempDir::~TempDir() { Run("rm -rf '" + path_ + "'"); }

HttpServer::HttpServer(const std::string& directory) : port_(FreePort()) {
    proc_ = std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", directory, std::to_string(port_)});
    if (!WaitForPort(port_)) throw std::runtime_error("http.server did not start");
}

bool HaveProgram(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

SsServer::SsServer(const std::string& method, const std::string& password)
    : method_(method), password_(password), port_(FreePort()) {
    proc_ = std::make_unique<Process>(std::vector<std::string>{
        "ss-server", "-s", "127.0.0.1", "-p", std::to_string(port_), "-k", password, "-m", method, "-t", "60"});
    if (!WaitForPort(port_)) throw std::runtime_error("ss-server did not start for " + method);
}

std::string SsServer::Url() const {
    std::string encoded;
    for (unsigned char c : password_) {
        if (std::isalnum(c) || std::string_view("-._~").find(static_cast<char>(c)) != std::string_view::npos) {
            encoded += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            encoded += buf;
        }
    }
    return "ss://" + method_ + ":" + encoded + "@127.0.0.1:" + std::to_string(port_);
}

Microsocks::Microsocks(const std::string& user, const std::string& password) : port_(FreePort()) {
    proc_ = std::make_unique<Process>(std::vector<std::string>{
        "microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", user, "-P", password});
    if (!WaitForPort(port_)) throw std::runtime_error("microsocks did not start");
}

namespace {
asio::awaitable<void> Echo(tcp::socket s) {
    std::vector<std::byte> buf(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUseTuple);
        if (ec) break;
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kUseTuple);
        if (wec) break;
    }
    std::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> AcceptLoop(tcp::acceptor& a) {
    for (;;) {
        auto [ec, s] = co_await a.async_accept(kUseTuple);
        if (ec) co_return;
        asio::co_spawn(a.get_executor(), Echo(std::move(s)), asio::detached);
    }
}
}  // namespace

EchoServer::EchoServer()
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), port_(acceptor_.local_endpoint().port()) {
    asio::co_spawn(io_, AcceptLoop(acceptor_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

EchoServer::~EchoServer() {
    io_.stop();
    thread_.join();
}

std::vector<std::byte> Bytes(std::string_view s) {
    std::vector<std::byte> out(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<std::byte>(s[i]);
    return out;
}

std::vector<std::byte> FromHex(std::string_view hex) {
    std::vector<std::byte> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::byte>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return out;
}

std::string ToHex(std::span<const std::byte> b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto x : b) {
        out += kDigits[std::to_integer<int>(x) >> 4];
        out += kDigits[std::to_integer<int>(x) & 15];
    }
    return out;
}

std::vector<std::byte> RandomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<std::byte> out(n);
    for (auto& b : out) b = static_cast<std::byte>(gen());
    return out;
}

}  // namespace hollowgate::test
