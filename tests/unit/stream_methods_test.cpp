// The stream methods' tunnel bytes against answers computed outside this code
// (the vectors file, the openssl command line, python3-cryptography).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "shadowsocks/kdf.hpp"
#include "shadowsocks/target_address.hpp"
#include "shadowsocks/tunnel.hpp"
#include "socks5/client.hpp"
#include "support/echo_through.hpp"
#include "support/memory_stream.hpp"
#include "support/peers.hpp"
#include "support/vectors.hpp"

namespace hollowgate::shadowsocks {
namespace {

using test::FromHex;
using test::Text;
using test::ToHex;
using test::Vectors;

struct Vector {
    std::string name;
    const Method* method = nullptr;
    std::vector<std::byte> key, iv, wire, plain;
    std::vector<std::vector<std::byte>> writes;
    std::vector<std::string> wirePieces;  // hex, every piece of every write in order
};

std::vector<Vector> StreamVectors() {
    std::vector<Vector> out;
    for (const auto& c : Vectors()["stream"]) {
        Vector v;
        v.name = c["method"].get<std::string>();
        v.method = FindMethod(v.name);
        if (v.method == nullptr) {
            ADD_FAILURE() << "not in the method table: " << v.name;
            continue;
        }
        v.key = BytesToKey(Text(FromHex(c["password"].get<std::string>())), v.method->keyLength).value();
        v.iv = FromHex(c["iv"].get<std::string>());
        for (const auto& w : c["writes"]) {
            v.writes.push_back(FromHex(w.get<std::string>()));
            std::ranges::copy(v.writes.back(), std::back_inserter(v.plain));
        }
        for (const auto& pieces : c["wire"]) {
            for (const auto& p : pieces) {
                v.wirePieces.push_back(p.get<std::string>());
                std::ranges::copy(FromHex(p.get<std::string>()), std::back_inserter(v.wire));
            }
        }
        out.push_back(std::move(v));
    }
    return out;
}

// Reads until the end of stream, `bufSize` bytes at most per read.
net::Result<std::vector<std::byte>> ReadAll(Tunnel& tunnel, std::size_t bufSize) {
    return test::RunCo([&](asio::io_context&) -> asio::awaitable<net::Result<std::vector<std::byte>>> {
        std::vector<std::byte> got;
        std::vector<std::byte> buf(bufSize);
        for (;;) {
            auto n = co_await tunnel.ReadSome(buf);
            if (!n) {
                if (n.error().Text() == "EOF") co_return got;
                co_return net::Fail(n.error());
            }
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
    });
}

TEST(StreamMethods, VectorsCoverEveryStreamMethod) {
    std::set<std::string> inTable, inVectors;
    for (const auto& m : AllMethods())
        if (m.construction == Construction::Stream) inTable.insert(std::string(m.name));
    for (const auto& v : StreamVectors()) inVectors.insert(v.name);
    EXPECT_EQ(inTable, inVectors);
    EXPECT_EQ(inTable,
              (std::set<std::string>{"aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "bf-cfb",
                                     "cast5-cfb", "des-cfb", "chacha20", "chacha20-ietf", "rc4-md5", "rc4-md5-6", "salsa20"}));
}

// Every write of the tunnel, IV and data, byte for byte: the IV alone first,
// then one server write per caller write, of the same length.
TEST(StreamMethods, WritesMatchVectors) {
    for (const auto& v : StreamVectors()) {
        // From the caller's memory, or laid into the tunnel's write slot and
        // encrypted there: the same writes.
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(v.name + (inPlace ? " in place" : ""));
            auto conn = std::make_unique<test::MemoryStream>();
            auto writes = conn->Writes();
            auto tunnel = WrapConnection(*v.method, v.key, v.iv, std::move(conn));
            ASSERT_TRUE(tunnel) << tunnel.error().Text();
            for (const auto& w : v.writes) {
                ASSERT_TRUE(
                    test::RunCo([&](asio::io_context&) { return inPlace ? test::WriteThroughSlots(**tunnel, w) : (*tunnel)->Write(w); }));
            }
            std::vector<std::string> got;
            for (const auto& w : *writes) got.push_back(ToHex(w));
            EXPECT_EQ(got, v.wirePieces);
        }
    }
}

// Opening sends the IV and the three address pieces in one write, the same
// bytes as three writes would.
TEST(StreamMethods, HeadIsIvAndAddressInOneWrite) {
    auto target = TargetAddress::Parse("example.com:443");
    ASSERT_TRUE(target);
    for (const auto& v : StreamVectors()) {
        SCOPED_TRACE(v.name);
        auto conn = std::make_unique<test::MemoryStream>();
        auto writes = conn->Writes();
        auto tunnel = WrapConnection(*v.method, v.key, v.iv, std::move(conn));
        ASSERT_TRUE(tunnel);
        ASSERT_TRUE(test::RunCo([&](asio::io_context&) { return (*tunnel)->WriteHead(*target); }));
        // The running key stream goes on after the head: the next write is
        // the vectors' fourth, not a restart.
        ASSERT_TRUE(test::RunCo([&](asio::io_context&) { return (*tunnel)->Write(v.writes[3]); }));
        ASSERT_EQ(writes->size(), 2u);
        EXPECT_EQ(ToHex((*writes)[0]), v.wirePieces[0] + v.wirePieces[1] + v.wirePieces[2] + v.wirePieces[3]);
        EXPECT_EQ(ToHex((*writes)[1]), v.wirePieces[4]);
    }
}

// The reading side: the vectors' wire, fed in uneven pieces and read with
// buffers that end inside key stream blocks, gives back the writes.
TEST(StreamMethods, ReadsVectorWireInAnyPieces) {
    const std::size_t pieces[] = {1, 2, 7, 64, 4096, SIZE_MAX};
    const std::size_t buffers[] = {1, 13, 1000, 4096};
    for (const auto& v : StreamVectors()) {
        for (std::size_t piece : pieces) {
            for (std::size_t bufSize : buffers) {
                SCOPED_TRACE(v.name + " piece " + std::to_string(piece) + " buffer " + std::to_string(bufSize));
                // This side's own IV plays no part in reading.
                auto tunnel = WrapConnection(*v.method, v.key, std::vector<std::byte>(v.method->saltLength),
                                             std::make_unique<test::MemoryStream>(v.wire, piece));
                ASSERT_TRUE(tunnel);
                auto got = ReadAll(**tunnel, bufSize);
                ASSERT_TRUE(got) << got.error().Text();
                EXPECT_EQ(ToHex(*got), ToHex(v.plain));
            }
        }
    }
}

TEST(StreamMethods, IvAndKeyLengths) {
    struct Case {
        std::string method;
        std::size_t ivLength, keyLength;
    };
    const Case cases[] = {
        {"aes-128-cfb", 16, 16},   {"aes-192-cfb", 16, 24}, {"aes-256-cfb", 16, 32}, {"aes-128-ctr", 16, 16}, {"aes-192-ctr", 16, 24},
        {"aes-256-ctr", 16, 32},   {"bf-cfb", 8, 16},       {"cast5-cfb", 8, 16},    {"des-cfb", 8, 8},       {"chacha20", 8, 32},
        {"chacha20-ietf", 12, 32}, {"rc4-md5", 16, 16},     {"rc4-md5-6", 6, 16},    {"salsa20", 8, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto dialer = TunnelDialer::Make("ss://" + c.method + ":pw@127.0.0.1:8388");
        ASSERT_TRUE(dialer) << dialer.error().Text();
        EXPECT_EQ(dialer->GetMethod().keyLength, c.keyLength);
        EXPECT_EQ(dialer->GetMethod().saltLength, c.ivLength);
        // The IV is all that goes ahead of the data: a write of 100 bytes
        // arrives as the IV, then exactly 100 bytes.
        auto conn = std::make_unique<test::MemoryStream>();
        auto writes = conn->Writes();
        auto tunnel = WrapConnection(dialer->GetMethod(), BytesToKey("pw", c.keyLength).value(),
                                     std::vector<std::byte>(c.ivLength, std::byte{7}), std::move(conn));
        ASSERT_TRUE(tunnel) << tunnel.error().Text();
        std::vector<std::byte> data(100, std::byte{0x55});
        ASSERT_TRUE(test::RunCo([&](asio::io_context&) { return (*tunnel)->Write(data); }));
        ASSERT_TRUE(test::RunCo([&](asio::io_context&) { return (*tunnel)->Write(data); }));
        ASSERT_EQ(writes->size(), 3u);
        EXPECT_EQ((*writes)[0], std::vector<std::byte>(c.ivLength, std::byte{7}));
        EXPECT_EQ((*writes)[1].size(), 100u);
        EXPECT_EQ((*writes)[2].size(), 100u);
    }
}

// The dialer's key on the wire is checked by
// StreamE2e.OpeningSendsIvThenAddressThenData,
// through python3-cryptography.
TEST(StreamMethods, DesCfbKeyIsTheFirstEightBytesToKey) {
    const Method* desCfb = FindMethod("des-cfb");
    ASSERT_NE(desCfb, nullptr);
    bool found = false;
    for (const auto& c : Vectors()["bytes_to_key"]) {
        if (c["key_length"] != 8 || Text(FromHex(c["password"].get<std::string>())) != "pw") continue;
        found = true;
        EXPECT_EQ(ToHex(BytesToKey("pw", desCfb->keyLength).value()), c["key"].get<std::string>());
    }
    EXPECT_TRUE(found);
}

TEST(StreamMethods, MethodNameInCapitalsIsAccepted) {
    auto upper = TunnelDialer::Make("ss://AES-128-CTR:pw@127.0.0.1:8388");
    ASSERT_TRUE(upper) << upper.error().Text();
    EXPECT_EQ(upper->GetMethod().name, "aes-128-ctr");
    auto lower = TunnelDialer::Make("ss://aes-128-ctr:pw@127.0.0.1:8388");
    ASSERT_TRUE(lower);
    EXPECT_EQ(&upper->GetMethod(), &lower->GetMethod());
}

// Writes larger than the tunnel's buffer still arrive whole and in order,
// and the sizes it is built for go out as one write each.
TEST(StreamMethods, WriteSizes) {
    const Method* method = FindMethod("aes-256-ctr");
    auto key = BytesToKey("x", 32).value();
    std::vector<std::byte> iv(16);
    auto conn = std::make_unique<test::MemoryStream>();
    auto writes = conn->Writes();
    auto tunnel = WrapConnection(*method, key, iv, std::move(conn));
    ASSERT_TRUE(tunnel);
    auto data = test::RandomBytes(100000, 3);
    std::vector<std::size_t> sizes = {16383, 16384, 0, 1, 100000};
    std::size_t off = 0;
    for (std::size_t n : sizes) {
        std::vector<std::byte> piece(n);
        for (std::size_t i = 0; i < n; ++i) piece[i] = data[(off + i) % data.size()];
        off += n;
        ASSERT_TRUE(test::RunCo([&](asio::io_context&) { return (*tunnel)->Write(piece); }));
    }
    std::size_t total = 0;
    std::vector<std::size_t> got;
    for (const auto& w : *writes) {
        got.push_back(w.size());
        total += w.size();
    }
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ((std::vector<std::size_t>(got.begin(), got.begin() + 4)), (std::vector<std::size_t>{16, 16383, 16384, 1}));
    EXPECT_EQ(total, 16 + off);

    // What went out decrypts to what went in.
    std::vector<std::byte> wire;
    for (const auto& w : *writes) wire.insert(wire.end(), w.begin(), w.end());
    auto reader = WrapConnection(*method, key, iv, std::make_unique<test::MemoryStream>(wire));
    auto back = ReadAll(**reader, 7777);
    ASSERT_TRUE(back);
    std::vector<std::byte> expected;
    off = 0;
    for (std::size_t n : sizes) {
        for (std::size_t i = 0; i < n; ++i) expected.push_back(data[(off + i) % data.size()]);
        off += n;
    }
    EXPECT_TRUE(*back == expected);
}

// AES-CTR counts the whole 16-byte block up, carrying past the low 64 bits.
// Key stream of 48 bytes from `openssl enc -aes-128-ctr -K 000102..0f
// -iv 0123456789abcdefffffffffffffffff` over zeros (python3-cryptography agrees).
TEST(StreamMethods, AesCtrCarriesAcrossTheWholeCounter) {
    std::vector<std::byte> key = FromHex("000102030405060708090a0b0c0d0e0f");
    std::vector<std::byte> iv = FromHex("0123456789abcdefffffffffffffffff");
    auto conn = std::make_unique<test::MemoryStream>();
    auto writes = conn->Writes();
    auto tunnel = WrapConnection(*FindMethod("aes-128-ctr"), key, iv, std::move(conn));
    ASSERT_TRUE(tunnel);
    std::vector<std::byte> zeros(48);
    ASSERT_TRUE(test::RunCo([&](asio::io_context&) { return (*tunnel)->Write(zeros); }));
    ASSERT_EQ(writes->size(), 2u);
    EXPECT_EQ(ToHex((*writes)[1]), "7e1c1530745987a52bf39cf230cc629617cc3eed19e116bd4a042ac83dc428a67de9e1b54d9a8095f78b2ebab23dcf35");
}

TEST(StreamMethods, ReadFailuresBeforeTheIvIsWhole) {
    struct Case {
        std::string name;
        std::size_t keep;  // bytes of the vector's wire the server sends before closing
        std::string text;
    };
    for (const auto& v : StreamVectors()) {
        const Case cases[] = {
            {"nothing at all", 0, "EOF"},
            {"one byte of the IV", 1, "unexpected EOF"},
            {"all but one byte of the IV", v.method->saltLength - 1, "unexpected EOF"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(v.name + ": " + c.name);
            std::vector<std::byte> cut(v.wire.begin(), v.wire.begin() + static_cast<std::ptrdiff_t>(c.keep));
            auto tunnel = WrapConnection(*v.method, v.key, v.iv, std::make_unique<test::MemoryStream>(cut, 1));
            std::vector<std::byte> buf(64);
            auto n = test::RunCo([&](asio::io_context&) { return (*tunnel)->ReadSome(buf); });
            ASSERT_FALSE(n);
            EXPECT_EQ(n.error().Text(), c.text);
            auto again = test::RunCo([&](asio::io_context&) { return (*tunnel)->ReadSome(buf); });
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().Text(), c.text);
        }
        // The IV alone and then the end: a clean end of stream.
        SCOPED_TRACE(v.name + ": IV only");
        std::vector<std::byte> ivOnly(v.wire.begin(), v.wire.begin() + static_cast<std::ptrdiff_t>(v.method->saltLength));
        auto tunnel = WrapConnection(*v.method, v.key, v.iv, std::make_unique<test::MemoryStream>(ivOnly));
        std::vector<std::byte> buf(64);
        auto n = test::RunCo([&](asio::io_context&) { return (*tunnel)->ReadSome(buf); });
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().Text(), "EOF");
    }
}

// With the wrong password nothing fails in the tunnel: the server's bytes are
// decrypted into wrong ones, and the SOCKS5 exchange fails on them.
TEST(StreamMethods, WrongPasswordFailsInTheSocksExchange) {
    for (const auto& v : StreamVectors()) {
        SCOPED_TRACE(v.name);
        auto wrongKey = BytesToKey("not the password", v.method->keyLength).value();
        socks5::ProxyUrl url{"socks5", "alice", "s3cret", true, "127.0.0.1:1080"};
        auto client =
            socks5::Client::Make(url, [&](std::string, std::string) -> asio::awaitable<net::Result<std::unique_ptr<net::Stream>>> {
                auto t = WrapConnection(*v.method, wrongKey, v.iv, std::make_unique<test::MemoryStream>(v.wire));
                if (!t) co_return net::Fail(t.error());
                co_return std::unique_ptr<net::Stream>(std::move(*t));
            });
        ASSERT_TRUE(client);
        auto r = test::RunCo([&](asio::io_context&) { return client->Connect("tcp", "example.com:80"); });
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Text().starts_with("socks connect tcp 127.0.0.1:1080->example.com:80: unexpected protocol version "))
            << r.error().Text();
    }
}

// OpenSSL keeps Blowfish, CAST5, DES and RC4 in its legacy provider, loaded
// once per process.  Each check runs in a fresh child (the death test runs the
// binary anew), which links libcrypto as the program does, so the provider
// loads there for the first time under the environment set just before.
// Prints one line per method to stderr and returns the number that failed.
int ProbeEveryStreamMethod() {
    int failed = 0;
    // Before anything else has touched OpenSSL: a legacy cipher first, then
    // the default provider's (loading one provider by hand must not lose
    // the other).
    for (const char* name : {"bf-cfb", "aes-128-gcm"}) {
        const Method* m = FindMethod(name);
        std::vector<std::byte> key(m->keyLength, std::byte{1}), iv(m->saltLength);
        auto tunnel = WrapConnection(*m, key, iv, std::make_unique<test::MemoryStream>());
        std::fprintf(stderr, "first %s: %s\n", name, tunnel ? "ok" : tunnel.error().Text().c_str());
        failed += tunnel ? 0 : 1;
    }
    for (const auto& v : StreamVectors()) {
        auto conn = std::make_unique<test::MemoryStream>();
        auto writes = conn->Writes();
        auto tunnel = WrapConnection(*v.method, v.key, v.iv, std::move(conn));
        std::string outcome = "ok";
        if (!tunnel) {
            outcome = tunnel.error().Text();
        } else {
            for (const auto& w : v.writes) {
                if (!test::RunCo([&](asio::io_context&) { return (*tunnel)->Write(w); })) outcome = "write failed";
            }
            std::vector<std::string> got;
            for (const auto& w : *writes) got.push_back(ToHex(w));
            if (outcome == "ok" && got != v.wirePieces) outcome = "wrong bytes";
        }
        std::fprintf(stderr, "%s: %s\n", v.name.c_str(), outcome.c_str());
        failed += outcome == "ok" ? 0 : 1;
    }
    return failed;
}

// A null value removes the variable.
void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value != nullptr ? value : "");
#else
    value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
#endif
}

// Here the legacy module's place is the one built into the system's
// libcrypto; on Windows the provider is built into libcrypto itself.
TEST(StreamMethodsLegacyDeathTest, FoundInItsBuiltInPlaceWithoutAnyEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SetEnv("OPENSSL_MODULES", nullptr);
            SetEnv("OPENSSL_CONF", nullptr);
            std::_Exit(ProbeEveryStreamMethod());
        },
        testing::ExitedWithCode(0), "bf-cfb: ok");
}

#ifdef _WIN32
// Nothing is looked for in a folder, whatever the environment names.
TEST(StreamMethodsLegacyDeathTest, BuiltInProviderNeedsNoFolder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SetEnv("OPENSSL_MODULES", "/nonexistent");
            std::_Exit(ProbeEveryStreamMethod());
        },
        testing::ExitedWithCode(0), "rc4-md5: ok");
}
#else
// A missing module fails the methods that need it (five, and the first
// bf-cfb) with a text that says so, and leaves the rest working.
TEST(StreamMethodsLegacyDeathTest, MissingModuleIsAClearFailure) {
    const std::string loaderText = "/nonexistent/legacy.so: cannot open shared object file";
    const std::string needsLegacy = "needs OpenSSL's legacy provider, which can't be loaded: " + loaderText;
    using testing::HasSubstr;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SetEnv("OPENSSL_MODULES", "/nonexistent");
            std::_Exit(ProbeEveryStreamMethod());
        },
        testing::ExitedWithCode(6),
        testing::AllOf(HasSubstr("first bf-cfb: method bf-cfb " + needsLegacy), HasSubstr("first aes-128-gcm: ok"),
                       HasSubstr("\nbf-cfb: method bf-cfb " + needsLegacy), HasSubstr("\ncast5-cfb: method cast5-cfb " + needsLegacy),
                       HasSubstr("\ndes-cfb: method des-cfb " + needsLegacy), HasSubstr("\nrc4-md5: method rc4-md5 " + needsLegacy),
                       HasSubstr("\nrc4-md5-6: method rc4-md5-6 " + needsLegacy), HasSubstr("\nsalsa20: ok")));
}
#endif

}  // namespace
}  // namespace hollowgate::shadowsocks
