// Server names looked up through the system's resolver, answered by a DNS
// server of the test's own on 127.0.0.1:53.  The test runs again inside
// mount and network namespaces of its own, where a private
// /etc/resolv.conf points at that server; elsewhere nothing changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "logger/process_logger.hpp"
#include "manager/socks_server_manager.hpp"
#include "support/hostile_peers.hpp"
#include "testkit/peers.hpp"

namespace hollowgate {
namespace {

using namespace std::chrono_literals;

// Set inside the namespaces, where the test itself runs.
constexpr const char* kInside = "HOLLOWGATE_OWN_RESOLVER";
constexpr const char* kResponder = HOLLOWGATE_TEST_SCRIPTS "/dns_responder.py";
// What the wrapper exits with when the namespaces could not be set up.
constexpr int kNoNamespace = 77;

// Runs the current test again in namespaces of its own: its loopback up,
// its resolver the one at 127.0.0.1 with `resolvConf`'s options, names
// looked up in files and DNS only.  Empty when it ran (its failures are the
// test's); otherwise why it could not.
std::string RunInOwnResolver(const std::string& resolvConf) {
    for (const char* program : {"unshare", "ip", "mount"}) {
        if (testkit::FindProgram(program).empty()) return std::string("no ") + program + " on this machine";
    }
    if (testkit::Shell("unshare --mount --net true >/dev/null 2>&1") != 0) {
        return "unshare --mount --net is refused here (it needs root or CAP_SYS_ADMIN)";
    }
    testkit::TempDir dir;
    const auto resolv = dir.Path() + "/resolv.conf", nss = dir.Path() + "/nsswitch.conf", log = dir.Path() + "/inner.log";
    testkit::WriteFile(resolv, resolvConf);
    testkit::WriteFile(nss, "hosts: files dns\n");
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto filter = std::string(test->test_suite_name()) + "." + test->name();
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string setUp =
        "ip link set lo up && mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" /etc/nsswitch.conf || exit " +
        std::to_string(kNoNamespace) + "; exec env " + kInside + "=1 \"$3\" --gtest_filter=\"$4\"";
    testkit::Child inner("the test in its own namespaces",
                         {"unshare", "--mount", "--propagation", "private", "--net", "sh", "-c", setUp, "sh", resolv, nss, self, filter},
                         log);
    // Only against a hang: it ends by itself in well under a minute.
    const int status = inner.Stop(0, 600s);
    if (status == kNoNamespace) return "the namespaces could not be set up:\n" + testkit::ReadFile(log);
    const auto said = testkit::ReadFile(log);
    EXPECT_EQ(status, 0) << "inside its own namespaces the test said:\n" << said;
    // Its own lines, without gtest's.
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && !line.starts_with("[") && !line.starts_with("Running main()") && !line.starts_with("Note:")) {
            std::printf("%s\n", line.c_str());
        }
    }
    return "";
}

constexpr const char* kUser = "alice";
constexpr const char* kPass = "s3cret pw";
constexpr int kClients = 40;

// A list of two servers: slow1.test, whose DNS never answers, and
// fast1.test, answered at once.  Forty CONNECTs at once: every one routed to
// the fast name arrives, every one routed to the slow name fails at the
// lookup's limit.  The slow lookups wait on the resolver longer than that
// limit (its timeout of 20 s), so they hold their threads throughout.
TEST(ResolverE2e, ASlowServerNameLeavesTheFastOneServing) {
    if (std::getenv(kInside) == nullptr) {
        auto why = RunInOwnResolver("nameserver 127.0.0.1\noptions timeout:20 attempts:1\n");
        if (!why.empty()) GTEST_SKIP() << "skipped, the test cannot give the program a resolver of its own: " << why;
        return;
    }

    testkit::TempDir dir;
    testkit::Child dns("dns responder", {"/usr/bin/python3", kResponder}, dir.Path() + "/dns.log");
    ASSERT_TRUE(test::WaitUntil([&] { return testkit::ReadFile(dir.Path() + "/dns.log").starts_with("ready"); }, 30s)) << dns.LogTail();
    ASSERT_EQ(testkit::ShellOutput("getent ahosts fast1.test | head -n 1 | cut -d' ' -f1"), "127.0.0.1\n")
        << "the system's resolver does not ask the test's DNS server";

    testkit::Shell("head -c 100000 /dev/urandom > '" + dir.Path() + "/page.bin'");
    const auto page = testkit::ReadFile(dir.Path() + "/page.bin");
    testkit::HttpServer http(dir.Path());
    testkit::Microsocks socks(kUser, kPass);
    testkit::SsServer ss("aes-256-gcm", "ss pw");
    auto named = [&](const std::string& host) {
        auto url = ss.Url();
        return url.replace(url.rfind("@127.0.0.1:"), std::string("@127.0.0.1:").size(), "@" + host + ":");
    };

    std::mutex mutex;
    std::vector<std::string> lines;
    logger::SetProcessLoggerOutput([&](std::string_view bytes) {
        std::lock_guard lock(mutex);
        lines.emplace_back(bytes);
    });
    int picked[2] = {0, 0};
    manager::SocksServerManager manager(testkit::FreePort());
    ASSERT_TRUE(manager.StartServer("127.0.0.1:" + std::to_string(socks.Port()) + ":" + kUser + ":" + kPass,
                                    named("slow1.test") + "\n" + named("fast1.test") + "\n",
                                    [&](std::string_view level, std::string_view message) {
                                        std::lock_guard lock(mutex);
                                        if (message == "picking random ss server: 0") ++picked[0];
                                        if (message == "picking random ss server: 1") ++picked[1];
                                        lines.push_back(std::string(level) + ": " + std::string(message));
                                    }));

    // Each curl leaves its page and its exit status.
    const auto script = dir.Path() + "/clients.sh";
    testkit::WriteFile(script, "for i in $(seq " + std::to_string(kClients) +
                                   "); do (curl -sS --max-time 60 --socks5-hostname 127.0.0.1:" + std::to_string(manager.Port()) +
                                   " -o \"$1/page$i\" " + http.Url("page.bin") + "; echo $? > \"$1/status$i\") & done; wait\n");
    testkit::Shell("bash '" + script + "' '" + dir.Path() + "' 2>/dev/null");
    ASSERT_TRUE(manager.StopServer());
    logger::SetProcessLoggerOutput([](std::string_view) {});

    int arrived = 0;
    for (int i = 1; i <= kClients; ++i) {
        const auto n = std::to_string(i);
        if (testkit::ReadFile(dir.Path() + "/status" + n) == "0\n") {
            EXPECT_EQ(testkit::ReadFile(dir.Path() + "/page" + n), page) << "client " << n << " got other bytes";
            ++arrived;
        }
    }
    std::lock_guard lock(mutex);
    const auto count = [&](const std::string& text) {
        return static_cast<int>(std::ranges::count_if(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    };
    const int slowTimeouts = count("lookup slow1.test: i/o timeout");
    std::string others;  // every line but the picks
    for (const auto& l : lines) {
        if (!l.starts_with("info: picking random ss server: ")) others += l + (l.ends_with("\n") ? "" : "\n");
    }
    EXPECT_EQ(picked[0] + picked[1], kClients) << others;
    EXPECT_EQ(arrived, picked[1]) << "requests routed to fast1.test that did not arrive\n" << others;
    EXPECT_EQ(slowTimeouts, picked[0]) << others;
    EXPECT_EQ(count("fast1.test"), 0) << others;
    // With forty random picks, each server is picked (but for a chance of 2^-39).
    EXPECT_GT(picked[0], 0);
    EXPECT_GT(picked[1], 0);
    std::printf("fast1.test: %d of %d requests arrived; slow1.test: %d of %d ended at the lookup's limit\n", arrived, picked[1],
                slowTimeouts, picked[0]);
}

}  // namespace
}  // namespace hollowgate
