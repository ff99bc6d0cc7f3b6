// The local service end to end: curl → hollowgate → ss-server → microsocks
// (user and password) → a local HTTP server, and the manager's stop.
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "logger/process_logger.hpp"
#include "manager/socks_server_manager.hpp"
#include "net/io.hpp"
#include "support/headless.hpp"
#include "support/hostile_peers.hpp"
#include "support/peers.hpp"
#include "testkit/peers.hpp"

namespace hollowgate {
namespace {

constexpr const char* kUser = "alice";
constexpr const char* kPass = "s3cret pw";

std::string Sha256(const std::string& path) { return testkit::ShellOutput("sha256sum '" + path + "' | cut -d' ' -f1"); }

// A peer chain and a file to fetch through it.
class ServiceE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testkit::TempDir();
        testkit::Shell("head -c 67108864 /dev/urandom > '" + dir_->Path() + "/big.bin'");
        testkit::Shell("head -c 200000 /dev/urandom > '" + dir_->Path() + "/small.bin'");
        bigSha_ = new std::string(Sha256(dir_->Path() + "/big.bin"));
        smallSha_ = new std::string(Sha256(dir_->Path() + "/small.bin"));
        http_ = new testkit::HttpServer(dir_->Path());
        socks_ = new testkit::Microsocks(kUser, kPass);
    }
    static void TearDownTestSuite() {
        delete socks_;
        delete http_;
        delete smallSha_;
        delete bigSha_;
        delete dir_;
    }

    static std::string ProxyText() { return "127.0.0.1:" + std::to_string(socks_->Port()) + ":" + kUser + ":" + kPass; }

    // curl through the local service; returns curl's exit status.
    static int Curl(std::uint16_t port, const std::string& file, const std::string& out, const std::string& extra = "") {
        return testkit::Shell("curl -sS --max-time 300 " + extra + " --socks5-hostname 127.0.0.1:" + std::to_string(port) + " -o '" + out +
                              "' " + http_->Url(file));
    }

    static inline testkit::TempDir* dir_ = nullptr;
    static inline std::string* bigSha_ = nullptr;
    static inline std::string* smallSha_ = nullptr;
    static inline testkit::HttpServer* http_ = nullptr;
    static inline testkit::Microsocks* socks_ = nullptr;
};

// A named pipe for a program's standard output, which the test reads, stops
// reading or closes.  Its room is one page, so that a few lines fill it.
class OutputPipe {
public:
    explicit OutputPipe(std::string path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_);
        // Open before the writer comes, so that its open does not wait.
        fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("open " + path_);
        ::fcntl(fd_, F_SETPIPE_SZ, 4096);
    }
    ~OutputPipe() { Close(); }
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    const std::string& Path() const { return path_; }
    // Reads on until `text` has come, within `limit`.
    bool ReadUntil(std::string_view text, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        std::size_t from = 0;
        while (read_.find(text, from) == std::string::npos) {
            if (fd_ < 0 || std::chrono::steady_clock::now() >= until) return false;
            from = read_.size() > text.size() ? read_.size() - text.size() : 0;
            pollfd ready{fd_, POLLIN, 0};
            ::poll(&ready, 1, 100);
            char buf[65536];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                read_.append(buf, static_cast<std::size_t>(n));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no writer yet, or none left
            }
        }
        return true;
    }
    const std::string& Text() const { return read_; }
    // The reader goes away.
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    std::string path_;
    int fd_ = -1;
    std::string read_;
};

using test::Headless;
using test::WithoutTimes;

// `count` clients, one after another, that connect and hang up at once:
// each leaves the service a line ("Failed to get version byte: EOF").
// Returns how many got in.
int HangUps(std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval limit{.tv_sec = 30, .tv_usec = 0};  // a connect, when the listener's queue is full
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        const bool in = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
        ::close(fd);
        if (!in) return i;
    }
    return count;
}

TEST_F(ServiceE2e, BigDownloadArrivesIntactForEachAeadMethod) {
    for (const char* method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
        SCOPED_TRACE(method);
        testkit::SsServer ss(method, "ss pw");
        Headless headless(ProxyText(), "# my servers\n" + ss.Url() + "\n", *dir_);
        std::string out = dir_->Path() + "/out-" + method;
        ASSERT_EQ(Curl(headless.Port(), "big.bin", out), 0);
        EXPECT_EQ(Sha256(out), *bigSha_);
        EXPECT_EQ(headless.Stop(SIGTERM), 0);
        // The message log's line format, in the order things happened.
        EXPECT_EQ(WithoutTimes(headless.Log()),
                  "[info] T - starting proxy\n[info] T - proxy started\n[info] T - picking random ss server: 0\n"
                  "[info] T - stopping proxy\n[info] T - proxy stopped\n");
    }
}

// The stream methods through the service: the request goes up through the
// tunnel's own write buffer, the file comes down through the relay's.
TEST_F(ServiceE2e, DownloadArrivesIntactForStreamMethods) {
    for (const char* method : {"aes-256-cfb", "chacha20-ietf", "salsa20"}) {
        SCOPED_TRACE(method);
        testkit::SsServer ss(method, "ss pw");
        Headless headless(ProxyText(), ss.Url() + "\n", *dir_);
        std::string out = dir_->Path() + "/out-" + method;
        ASSERT_EQ(Curl(headless.Port(), "small.bin", out), 0);
        EXPECT_EQ(Sha256(out), *smallSha_);
        EXPECT_EQ(headless.Stop(SIGTERM), 0);
    }
}

TEST_F(ServiceE2e, FiftyConcurrentClientsAllSucceed) {
    testkit::SsServer ss("chacha20-ietf-poly1305", "ss pw");
    Headless headless(ProxyText(), ss.Url(), *dir_);
    std::string script =
        "pids=; for i in $(seq 50); do curl -sS --max-time 120 --socks5-hostname 127.0.0.1:" + std::to_string(headless.Port()) + " -o \"" +
        dir_->Path() + "/c$i\" " + http_->Url("small.bin") +
        " & pids=\"$pids $!\"; done; failed=0; for p in $pids; do wait $p || failed=$((failed+1)); done; exit $failed";
    std::ofstream(dir_->Path() + "/fifty.sh") << script;
    EXPECT_EQ(testkit::Shell("bash '" + dir_->Path() + "/fifty.sh'"), 0);
    for (int i = 1; i <= 50; ++i) EXPECT_EQ(Sha256(dir_->Path() + "/c" + std::to_string(i)), *smallSha_) << i;
    EXPECT_EQ(headless.Stop(SIGINT), 0);
}

TEST_F(ServiceE2e, ListensOnLoopbackOnly) {
    testkit::SsServer ss("aes-128-gcm", "ss pw");
    Headless headless(ProxyText(), ss.Url(), *dir_);
    char port[8];
    std::snprintf(port, sizeof port, "%04X", headless.Port());
    // Local address of every listening socket on our port (state 0A).
    std::string listening =
        testkit::ShellOutput(std::string("cat /proc/net/tcp /proc/net/tcp6 | awk '$4 == \"0A\" && $2 ~ /:") + port + "$/ {print $2}'");
    EXPECT_NE(listening.find("0100007F:" + std::string(port)), std::string::npos) << listening;
    std::istringstream lines(listening);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line == "0100007F:" + std::string(port) || line == "00000000000000000000000001000000:" + std::string(port)) << line;
    }
}

TEST_F(ServiceE2e, StopCutsEveryRelayingClient) {
    testkit::SsServer ss("aes-256-gcm", "ss pw");
    std::mutex linesMutex;
    std::vector<std::string> lines;
    logger::SetProcessLoggerOutput([&](std::string_view bytes) {
        std::lock_guard lock(linesMutex);
        lines.emplace_back(bytes);
    });
    manager::SocksServerManager manager(testkit::FreePort());
    ASSERT_TRUE(manager.StartServer(ProxyText(), ss.Url(), [](std::string_view, std::string_view) {}));

    std::vector<std::unique_ptr<testkit::Child>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<testkit::Child>(
            "curl", std::vector<std::string>{"curl", "-sS", "--limit-rate", "200k", "--socks5-hostname",
                                             "127.0.0.1:" + std::to_string(manager.Port()), "-o", dir_->Path() + "/cut" + std::to_string(i),
                                             http_->Url("big.bin")}));
    }
    // Wait until all three relay: each has its entry and some bytes arrived.
    auto flowing = [&] {
        if (manager.ConnectionCount() != 3) return false;
        for (int c = 0; c < 3; ++c) {
            if (testkit::ShellOutput("stat -c %s '" + dir_->Path() + "/cut" + std::to_string(c) + "' 2>/dev/null") <= "0") return false;
        }
        return true;
    };
    ASSERT_TRUE(test::WaitUntil(flowing, std::chrono::seconds(60)));

    ASSERT_TRUE(manager.StopServer());
    EXPECT_EQ(manager.ConnectionCount(), 0u);
    for (auto& c : clients) EXPECT_NE(c->Stop(0), 0);  // curl saw its transfer cut
    // Each cut session has logged its line by the time it ends.
    ASSERT_TRUE(manager.WaitForSessions(std::chrono::seconds(30)));
    std::lock_guard lock(linesMutex);
    int failed = 0;
    for (const auto& l : lines) failed += l.starts_with("[ERR] socks: Failed to handle request: ");
    EXPECT_EQ(failed, 3) << ::testing::PrintToString(lines);
    logger::SetProcessLoggerOutput([](std::string_view) {});
}

// Standard output into a pipe whose reader goes away, or stops reading for
// a while, or for good, while a download runs and thousands of clients that
// hang up at once fill the pipe with lines.  The download goes on, a new
// CONNECT is answered, and the program lives on to its stop.
TEST_F(ServiceE2e, OutputThatIsNotReadNeverHoldsUpTheService) {
    enum class Reader { Gone, StopsAWhile, StopsForGood };
    struct Case {
        const char* name;
        Reader reader;
    };
    // More lines than the pipe, the queue and the batch being written hold.
    constexpr int kHangUps = 3000;
    for (const Case& c :
         {Case{"gone", Reader::Gone}, Case{"stops a while", Reader::StopsAWhile}, Case{"stops for good", Reader::StopsForGood}}) {
        SCOPED_TRACE(c.name);
        const std::string name = std::to_string(static_cast<int>(c.reader));
        testkit::SsServer ss("aes-256-gcm", "ss pw");
        OutputPipe pipe(dir_->Path() + "/stdout-" + name);
        Headless headless(ProxyText(), ss.Url(), *dir_, ">'" + pipe.Path() + "'");
        ASSERT_TRUE(pipe.ReadUntil("proxy started\n", std::chrono::seconds(60))) << headless.Log();
        const std::string service = "127.0.0.1:" + std::to_string(headless.Port());

        // About 6 s; a download that stands still for a minute fails.
        const std::string got = dir_->Path() + "/unread-" + name;
        testkit::Child download("curl", {"curl", "-sS", "--limit-rate", "10M", "--speed-limit", "1", "--speed-time", "60",
                                         "--socks5-hostname", service, "-o", got, http_->Url("big.bin")});
        ASSERT_TRUE(pipe.ReadUntil("picking random ss server", std::chrono::seconds(60))) << pipe.Text();
        if (c.reader == Reader::Gone) pipe.Close();

        EXPECT_EQ(HangUps(headless.Port(), kHangUps), kHangUps);
        const std::string small = dir_->Path() + "/unread-small-" + name;
        EXPECT_EQ(Curl(headless.Port(), "small.bin", small, "--max-time 60"), 0);
        EXPECT_EQ(Sha256(small), *smallSha_);
        EXPECT_EQ(download.Stop(0, std::chrono::minutes(5)), 0);
        EXPECT_EQ(Sha256(got), *bigSha_);
        EXPECT_TRUE(headless.Running()) << headless.Log();

        if (c.reader == Reader::StopsAWhile) {
            // Read again: what could not wait is counted in one line.
            EXPECT_TRUE(pipe.ReadUntil(" dropped: the output did not keep up\n", std::chrono::seconds(60))) << pipe.Text().substr(0, 2000);
        }
        // A reader gone or stopped for good leaves the last lines unwritten:
        // the program's end does not wait on them for long.
        EXPECT_EQ(headless.Stop(SIGTERM), 0) << headless.Log();
        if (c.reader == Reader::StopsAWhile) {
            EXPECT_TRUE(pipe.ReadUntil("proxy stopped\n", std::chrono::seconds(60)));
            // Every client's line was written or counted, once.  The second
            // download's line may be among those counted.
            std::istringstream lines(pipe.Text());
            int written = 0, dropped = 0;
            for (std::string line; std::getline(lines, line);) {
                written += line.ends_with(" socks: Failed to get version byte: EOF");
                if (line.ends_with(" dropped: the output did not keep up")) dropped += std::stoi(line.substr(line.find(" - ") + 3));
            }
            EXPECT_GT(dropped, 0);
            EXPECT_GE(written + dropped, kHangUps);
            EXPECT_LE(written + dropped, kHangUps + 1);
        }
    }
}

// Standard output closed: the program takes /dev/null for it, so that no
// descriptor of its own (a socket, its reactor's) gets number 1 and the
// lines, and it serves on.
TEST_F(ServiceE2e, HeadlessWithItsOutputClosedServesOn) {
    testkit::SsServer ss("aes-256-gcm", "ss pw");
    Headless headless(ProxyText(), ss.Url(), *dir_, ">&-");
    ASSERT_TRUE(testkit::WaitForPort(headless.Port(), nullptr, std::chrono::seconds(60))) << headless.Log();
    EXPECT_EQ(testkit::ShellOutput("readlink /proc/" + std::to_string(headless.Pid()) + "/fd/1"), "/dev/null\n");
    const std::string out = dir_->Path() + "/out-closed";
    EXPECT_EQ(Curl(headless.Port(), "small.bin", out, "--max-time 60"), 0);
    EXPECT_EQ(Sha256(out), *smallSha_);
    EXPECT_TRUE(headless.Running()) << headless.Log();
    EXPECT_EQ(headless.Stop(SIGTERM), 0) << headless.Log();
}

// The password stays out of the process list, and the descriptor limit is
// raised at start (a desktop session's soft limit is often 1,024).
TEST_F(ServiceE2e, HeadlessKeepsThePasswordOutOfItsCommandLine) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max <= 1024) GTEST_SKIP() << "hard limit " << before.rlim_max << " leaves nothing to raise";
    rlimit low = before;
    low.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);  // inherited by the children started now
    testkit::SsServer ss("chacha20-ietf-poly1305", "ss pw");
    Headless headless(ProxyText(), ss.Url() + "\n", *dir_);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

    const std::string proc = "/proc/" + std::to_string(headless.Pid());
    EXPECT_EQ(testkit::ReadFile(proc + "/cmdline").find(kPass), std::string::npos);
    // "Max open files  <soft>  <hard>  files"
    std::istringstream limits(testkit::ShellOutput("grep '^Max open files' " + proc + "/limits"));
    std::string max, open, files, soft, hard;
    limits >> max >> open >> files >> soft >> hard;
    EXPECT_EQ(soft, hard);
    EXPECT_EQ(hard, std::to_string(before.rlim_max));

    std::string out = dir_->Path() + "/out-proxy-file";
    ASSERT_EQ(Curl(headless.Port(), "small.bin", out), 0);
    EXPECT_EQ(Sha256(out), *smallSha_);
    EXPECT_EQ(headless.Stop(SIGTERM), 0);

    // The same from standard input.
    const auto port = std::to_string(testkit::FreePort());
    std::ofstream(dir_->Path() + "/stdin-list") << ss.Url() << "\n";
    std::ofstream(dir_->Path() + "/stdin-proxy") << ProxyText() << "\r\n";
    testkit::Child fromStdin("hollowgate-headless",
                             {"/bin/sh", "-c", "exec \"$0\" --proxy-file - --servers \"$1\" --port \"$2\" < \"$3\"", HOLLOWGATE_HEADLESS,
                              dir_->Path() + "/stdin-list", port, dir_->Path() + "/stdin-proxy"},
                             dir_->Path() + "/stdin.log");
    ASSERT_TRUE(test::WaitUntil([&] { return testkit::ReadFile(dir_->Path() + "/stdin.log").find("proxy started") != std::string::npos; },
                                std::chrono::seconds(30)));
    out = dir_->Path() + "/out-stdin";
    ASSERT_EQ(testkit::Shell("curl -sS --max-time 60 --socks5-hostname 127.0.0.1:" + port + " -o '" + out + "' " + http_->Url("small.bin")),
              0);
    EXPECT_EQ(Sha256(out), *smallSha_);
    EXPECT_EQ(fromStdin.Stop(SIGTERM), 0);
}

// How a client's connection ended: "reset", "EOF", or another failure.
std::string EndText(std::error_code ec) {
    if (ec == asio::error::eof) return "EOF";
    return ec == asio::error::connection_reset ? "reset" : ec.message();
}

// Runs every client at once until all are done or the guard has passed;
// what each said, "still waiting" where the guard cut it short.
std::vector<std::string> RunClients(asio::io_context& io, std::vector<asio::awaitable<std::string>> clients) {
    std::vector<std::future<std::string>> said;
    for (auto& c : clients) said.push_back(asio::co_spawn(io, std::move(c), asio::use_future));
    io.restart();
    io.run_for(std::chrono::seconds(20));
    std::vector<std::string> out;
    for (auto& f : said) out.push_back(f.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? f.get() : "still waiting");
    return out;
}

// What a client that greets the service hears first: the method reply in
// hex, or how the connection ended before it.
asio::awaitable<std::string> Greet(std::uint16_t port) {
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    const asio::ip::tcp::endpoint service(asio::ip::address_v4::loopback(), port);
    if (auto [ec] = co_await s.async_connect(service, net::kUseTuple); ec) co_return EndText(ec);
    auto greeting = test::FromHex("050100");
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(greeting), net::kUseTuple); ec) co_return EndText(ec);
    std::array<std::byte, 2> method{};
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(method), net::kUseTuple); ec) co_return EndText(ec);
    co_return test::ToHex(method);
}

// A client whose CONNECT to 127.0.0.1:port succeeded and which then stays
// quiet on `s`: "relaying", or what went wrong.
asio::awaitable<std::string> IdleRelay(asio::ip::tcp::socket& s, std::uint16_t servicePort, std::uint16_t port) {
    const asio::ip::tcp::endpoint service(asio::ip::address_v4::loopback(), servicePort);
    if (auto [ec] = co_await s.async_connect(service, net::kUseTuple); ec) co_return EndText(ec);
    auto head = test::FromHex("050100050100017f000001");
    head.push_back(static_cast<std::byte>(port >> 8));
    head.push_back(static_cast<std::byte>(port & 0xFF));
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(head), net::kUseTuple); ec) co_return EndText(ec);
    std::array<std::byte, 12> replies{};
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(replies), net::kUseTuple); ec) co_return EndText(ec);
    co_return test::ToHex(std::span(replies).first(4)) == "05000500" ? "relaying" : "replies " + test::ToHex(replies);
}

// Sets an environment variable for the children started meanwhile, adding
// to what it held.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        const char* before = std::getenv(name);
        if (before != nullptr) before_ = before;
        ::setenv(name, before_ ? (*before_ + ":" + value).c_str() : value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (before_) {
            ::setenv(name_, before_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> before_;
};

// The lowest descriptor number the process has free.
int LowestFreeDescriptor(int pid) {
    std::set<int> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        open.insert(std::stoi(entry.path().filename().string()));
    }
    int free = 0;
    while (open.contains(free)) ++free;
    return free;
}

// Idle relays hold the descriptors of the running program, whose limit is
// then lowered to what it has open.  The clients that come now are turned
// away at once (a reset) instead of waiting in the listener's queue until
// descriptors come free; one line says so for the burst; and once the idle
// clients leave, the next client is served.
TEST_F(ServiceE2e, OutOfDescriptorsTurnsClientsAwayAtOnce) {
    constexpr int kIdle = 6;
    constexpr int kComing = 5;
    testkit::SsServer ss("aes-128-gcm", "ss pw");
    std::optional<Headless> started;
    {
        // UBSan, if built in, needs a descriptor for a check of its own
        // (support/ubsan_out_of_descriptors.cpp); loaded ahead of ASan's
        // runtime, which then must not insist on coming first.
        ScopedEnv preload("LD_PRELOAD", HOLLOWGATE_UBSAN_OUT_OF_DESCRIPTORS);
        ScopedEnv asan("ASAN_OPTIONS", "verify_asan_link_order=0");
        started.emplace(ProxyText(), ss.Url(), *dir_);
    }
    Headless& headless = *started;
    const int serving = testkit::FdCount(headless.Pid());

    asio::io_context io;
    std::vector<asio::ip::tcp::socket> idle;
    for (int i = 0; i < kIdle; ++i) idle.emplace_back(io);
    std::vector<asio::awaitable<std::string>> relays;
    for (auto& s : idle) relays.push_back(IdleRelay(s, headless.Port(), http_->Port()));
    ASSERT_EQ(RunClients(io, std::move(relays)), std::vector<std::string>(kIdle, "relaying"));
    // Not one descriptor to spare from now on.
    const auto lowestFree = static_cast<rlim_t>(LowestFreeDescriptor(headless.Pid()));
    const rlimit none{.rlim_cur = lowestFree, .rlim_max = lowestFree};
    ASSERT_EQ(::prlimit(headless.Pid(), RLIMIT_NOFILE, &none, nullptr), 0);

    std::vector<asio::awaitable<std::string>> coming;
    for (int i = 0; i < kComing; ++i) coming.push_back(Greet(headless.Port()));
    EXPECT_EQ(RunClients(io, std::move(coming)), std::vector<std::string>(kComing, "reset"));

    // The idle clients leave (reset, so that their relays end at once);
    // once the program has let go of them, the next client is served.
    for (auto& s : idle) {
        s.set_option(asio::socket_base::linger(true, 0));
        s.close();
    }
    EXPECT_TRUE(test::WaitUntil([&] { return testkit::FdCount(headless.Pid()) == serving; }, std::chrono::seconds(20)))
        << testkit::FdCount(headless.Pid()) << " descriptors open, " << serving << " before the clients";
    std::vector<asio::awaitable<std::string>> later;
    later.push_back(Greet(headless.Port()));
    EXPECT_EQ(RunClients(io, std::move(later)), std::vector<std::string>{"0500"});

    EXPECT_EQ(headless.Stop(SIGTERM), 0);
    // One line for the whole burst.
    std::istringstream log(WithoutTimes(headless.Log()));
    std::vector<std::string> failed;
    for (std::string line; std::getline(log, line);) {
        if (line.find("accept failed") != std::string::npos) failed.push_back(line);
    }
    EXPECT_EQ(failed, std::vector<std::string>{"[error] T - [ERR] socks: accept failed, turning clients away: too many open files"})
        << headless.Log();
}

TEST(HeadlessArgs, BadArgumentsExitWithStatusTwo) {
    const std::string bin = HOLLOWGATE_HEADLESS;
    testkit::TempDir dir;
    std::ofstream(dir.Path() + "/list") << "ss://dummy@127.0.0.1:1\n";
    const std::string list = dir.Path() + "/list";
    const std::string cases[] = {
        "",
        "--proxy h:1:u:p",
        "--servers " + list,
        "--proxy h:1:u:p --servers " + dir.Path() + "/missing",
        "--proxy h:1:u:p --servers " + list + " --port 0",
        "--proxy h:1:u:p --servers " + list + " --port 70000",
        "--proxy h:1:u:p --servers " + list + " --port",
        "--proxy h:1:u:p --servers " + list + " --verbose",
        "--proxy-file " + dir.Path() + "/missing --servers " + list,
        "--proxy-file /dev/null --servers " + list,
        "--proxy h:1:u:p --proxy-file " + list + " --servers " + list,
    };
    for (const auto& args : cases) {
        std::string err = testkit::ShellOutput(bin + " " + args + " 2>&1 >/dev/null");
        EXPECT_EQ(testkit::Shell(bin + " " + args + " >/dev/null 2>&1"), 2) << args;
        EXPECT_NE(err.find("usage: hollowgate-headless"), std::string::npos) << args << ": " << err;
    }
}

}  // namespace
}  // namespace hollowgate
