// The failure texts the program shows and picks reply codes by: English, one
// line of UTF-8, whatever the system's language.
#include <asio/error.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <string>
#include <system_error>

#include "logger/log_line.hpp"
#include "logger/message_log.hpp"
#include "net/error.hpp"
#include "text/utf8.hpp"

#if defined(_WIN32)
#include <windows.h>  // after Asio's winsock2.h
#endif

namespace hollowgate {
namespace {

TEST(ErrorText, OneWordingOnEveryPlatform) {
    struct Case {
        std::error_code code;
        std::string text;
    };
    const Case cases[] = {
        {asio::error::connection_refused, "connection refused"},
        {std::make_error_code(std::errc::connection_refused), "connection refused"},
        {asio::error::network_unreachable, "network is unreachable"},
        {std::make_error_code(std::errc::network_unreachable), "network is unreachable"},
        {asio::error::host_unreachable, "no route to host"},
        {asio::error::connection_reset, "connection reset by peer"},
        {asio::error::timed_out, "connection timed out"},
        {asio::error::broken_pipe, "broken pipe"},
        {asio::error::address_in_use, "address already in use"},
        {asio::error::operation_aborted, "operation canceled"},
        {asio::error::bad_descriptor, "bad file descriptor"},
        {asio::error::host_not_found, "host not found (authoritative)"},
        {asio::error::eof, "EOF"},
#if defined(_WIN32)
        // Codes Windows reports that Asio passes on as they are.
        {{ERROR_CONNECTION_REFUSED, asio::system_category()}, "connection refused"},
        {{ERROR_NETWORK_UNREACHABLE, asio::system_category()}, "network is unreachable"},
        {{ERROR_NETNAME_DELETED, asio::system_category()}, "connection reset by peer"},
#endif
    };
    for (const auto& c : cases) EXPECT_EQ(net::FromErrorCode(c.code).Text(), c.text) << c.code.category().name() << " " << c.code.value();
}

#if defined(__GLIBC__)
// The table's wording is glibc's in the C locale, first letter lowered.
TEST(ErrorText, TableMatchesGlibcInTheCLocale) {
    const int codes[] = {ECONNREFUSED,  ENETUNREACH, EHOSTUNREACH, ECONNRESET, ETIMEDOUT, EPIPE,    EADDRINUSE,
                         EADDRNOTAVAIL, ECANCELED,   EBADF,        EMFILE,     ENOBUFS,   ENOTCONN, ESHUTDOWN};
    for (int code : codes) {
        std::string expected = strerrordesc_np(code);
        expected[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(expected[0])));
        EXPECT_EQ(net::FromErrorCode({code, asio::system_category()}).Text(), expected);
        EXPECT_EQ(net::FromErrorCode({code, std::system_category()}).Text(), expected);
        EXPECT_EQ(net::FromErrorCode({code, std::generic_category()}).Text(), expected);
    }
}

// A translated C library (a German desktop: the window's toolkit sets the
// locale from the environment) changes nothing, inside the table or out.
TEST(ErrorText, TranslatedLocaleChangesNothing) {
    const std::string before = setlocale(LC_ALL, nullptr);
    ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "de_DE.UTF-8 is not generated (scripts/install-deps test)";
    // Or the test would prove nothing.
    EXPECT_STRNE(strerror(ECONNREFUSED), "Connection refused") << "glibc's German texts are missing (package locales)";
    EXPECT_EQ(net::FromErrorCode(asio::error::connection_refused).Text(), "connection refused");
    EXPECT_EQ(net::FromErrorCode({ENOENT, asio::system_category()}).Text(), "no such file or directory");
    EXPECT_EQ(net::FromErrorCode({ENOENT, std::system_category()}).Text(), "no such file or directory");
    setlocale(LC_ALL, before.c_str());
}
#endif

#if defined(_WIN32)
// Outside the table: Windows' English text, whatever the display language,
// else the number.
TEST(ErrorText, OutsideTheTableWindowsSpeaksEnglish) {
    // Windows says "The system cannot find the file specified.", wine "File
    // not found.": what counts is plain English on one line, as shown.
    const std::string text = net::FromErrorCode({ERROR_FILE_NOT_FOUND, asio::system_category()}).Text();
    EXPECT_TRUE(text.find("file") != std::string::npos && text.find("not") != std::string::npos) << text;
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(text[0])) && text.back() != '.') << text;
    EXPECT_TRUE(std::ranges::all_of(text, [](char c) { return c >= ' ' && c <= '~'; })) << text;
    EXPECT_EQ(net::FromErrorCode({0x2345678, asio::system_category()}).Text(), "system error 36984440");
}
#endif

// A category whose texts are what a system in another language or code page
// may hand over: bytes that are not UTF-8, a line break, a closing period.
class ForeignCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "foreign"; }
    std::string message(int) const override { return "Verbindung \xfc\x62\x65r \xe4\r\nabgelehnt.\r\n"; }
};

TEST(ErrorText, ForeignTextsBecomeOneLineOfUtf8) {
    static const ForeignCategory foreign;
    const net::Error e = net::Wrap("connect 127.0.0.1:9", net::FromErrorCode({7, foreign}));
    EXPECT_EQ(e.Text(),
              "connect 127.0.0.1:9: verbindung \xef\xbf\xbd"
              "ber \xef\xbf\xbd abgelehnt");

    // The Messages line of such a text: one line, valid UTF-8.
    logger::MessageLog log(nullptr, [] { return logger::TimeOfDay{9, 5, 0}; });
    log.Message("error", e.Text());
    EXPECT_EQ(log.FullLog(),
              "[error] 09:05:00 - connect 127.0.0.1:9: verbindung \xef\xbf\xbd"
              "ber \xef\xbf\xbd abgelehnt\n");
    // Bytes that are not UTF-8 never reach the panel, whoever logs them.
    EXPECT_EQ(logger::FormatLogLine("error", "C:\\Users\\J\xf6rg", {9, 5, 0}), "[error] 09:05:00 - C:\\Users\\J\xef\xbf\xbdrg\n");
}

TEST(Utf8, InvalidSequencesReplaced) {
    struct Case {
        std::string in, out;
    };
    const std::string r = "\xef\xbf\xbd";
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9 \xe8\xbf\x9e\xe6\x8e\xa5 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe8\xbf\x9e\xe6\x8e\xa5 \xf0\x9f\x98\x80"},
        {"\x80", r},                          // a stray continuation byte
        {"a\xc3", "a" + r},                   // cut at the end
        {"\xc0\xaf", r + r},                  // overlong
        {"\xe0\x80\xaf", r + r + r},          // overlong, three bytes
        {"\xed\xa0\x80", r + r + r},          // a surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
        {"\xc1\xd0\xd4", r + r + r},          // CP1251 text
    };
    for (const auto& c : cases) EXPECT_EQ(text::ValidUtf8(c.in), c.out) << c.in;
}

TEST(Utf8, OneLine) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"connection refused", "connection refused"},
        {"  first\r\nsecond \n\t third\r\n", "first second third"},
        {"\xe8\xbf\x9e\xe6\x8e\xa5\xe8\xa2\xab\xe6\x8b\x92\xe7\xbb\x9d\xe3\x80\x82\r\n",
         "\xe8\xbf\x9e\xe6\x8e\xa5\xe8\xa2\xab\xe6\x8b\x92\xe7\xbb\x9d\xe3\x80\x82"},
        {"a\x1b[2Jb", "a [2Jb"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::OneLine(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace hollowgate
