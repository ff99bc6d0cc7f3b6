// The local service end to end: curl → hollowgate → ss-server → microsocks
// (user and password) → a local HTTP server, and the manager's stop.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "logger/process_logger.hpp"
#include "manager/socks_server_manager.hpp"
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

using test::Headless;
using test::WithoutTimes;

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
