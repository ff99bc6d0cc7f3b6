/*
 * Checks the text form of a log line and the two loggers that turn written bytes into trimmed
 * messages for a callback. Lambdas that store what they receive stand in for the receiver.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "logger/callback_logger.hpp"
#include "logger/log_line.hpp"
#include "logger/process_logger.hpp"

namespace hollowgate::logger {
namespace {

TEST(LogLine, Format) {
    EXPECT_EQ(FormatLogLine("info", "proxy started", {14, 2, 7}), "[info] 14:02:07 - proxy started\n");
    EXPECT_EQ(FormatLogLine("error", "", {0, 0, 1}), "[error] 00:00:01 - \n");
    EXPECT_EQ(FormatLogLine("info", " {} as is ", {13, 15, 0}), "[info] 13:15:00 -  {} as is \n");
}

TEST(ProcessLogger, EveryCallBecomesOneTrimmedErrorMessage) {
    std::vector<std::pair<std::string, std::string>> got;
    RouteProcessLoggerTo([&](std::string_view level, std::string_view msg) { got.emplace_back(level, msg); });
    struct Case {
        std::string logged, message;
    };
    // Only the ends are trimmed, Unicode spaces (U+00A0, U+3000) included; the inner break of
    // "a\nb\r\n" stays. Blank input still yields one message, an empty one.
    const Case cases[] = {
        {"x\n", "x"},
        {" \t \t", ""},
        {"[ERR] socks: Failed to get version byte: EOF", "[ERR] socks: Failed to get version byte: EOF"},
        {"a\nb\r\n", "a\nb"},
        {"\xC2\xA0wide spaces\xE3\x80\x80", "wide spaces"},
        {"{} braces stay", "{} braces stay"},
    };
    for (const auto& c : cases) {
        got.clear();
        // Passed as an argument, not as the format, so braces in the text are not read as
        // placeholders.
        ProcessLogger()->error("{}", c.logged);
        ASSERT_EQ(got.size(), 1u) << c.logged;
        EXPECT_EQ(got[0].first, "error");
        EXPECT_EQ(got[0].second, c.message);
    }
    // The routed lambda refers to got, a local, so another output replaces it before the test
    // ends.
    SetProcessLoggerOutput([](std::string_view) {});
}

TEST(CallbackLogger, WriteTakesEveryByte) {
    std::string seen;
    CallbackLogger logger([&](std::string_view, std::string_view msg) { seen = msg; });
    // The count is of the bytes handed in, 9 with the spaces and line break, though the callback
    // sees only 5.
    EXPECT_EQ(logger.Write("  hello \n"), 9u);
    EXPECT_EQ(seen, "hello");
}

}  // namespace
}  // namespace hollowgate::logger
