// Key derivation and the AEAD tunnel's bytes against answers computed
// outside this code (the vectors file, python3-cryptography).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include <fstream>

#include "shadowsocks/aead.hpp"
#include "shadowsocks/kdf.hpp"
#include "shadowsocks/target_address.hpp"
#include "shadowsocks/tunnel.hpp"
#include "support/echo_through.hpp"
#include "support/memory_stream.hpp"
#include "support/peers.hpp"
#include "support/vectors.hpp"

namespace hollowgate::shadowsocks {
namespace {

using test::FromHex;
using test::ToHex;
using test::Text;
using test::Vectors;

TEST(ShadowsocksKdf, BytesToKeyMatchesVectors) {
    for (const auto& c : Vectors()["bytes_to_key"]) {
        auto password = Text(FromHex(c["password"].get<std::string>()));
        EXPECT_EQ(ToHex(BytesToKey(password, c["key_length"]).value()), c["key"].get<std::string>()) << password;
    }
}

// Where no provider offers MD5 or the ciphers (a FIPS-only setup), making a
// tunnel from a server line fails with a text; nothing loops or crashes.
TEST(ShadowsocksKdf, NoProviderIsAFailureNotAHang) {
    ASSERT_EQ(EVP_set_default_properties(nullptr, "fips=yes"), 1);
    auto key = BytesToKey("secret", 32);
    auto dialer = TunnelDialer::Make("ss://aes-256-gcm:secret@127.0.0.1:8388");
    const std::vector<std::byte> master(32), salt(32);
    auto writer = AeadWriter::Make(*FindMethod("aes-256-gcm"), master, salt);
    ASSERT_EQ(EVP_set_default_properties(nullptr, ""), 1);

    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Text(), "key derivation: MD5 is not available");
    ASSERT_FALSE(dialer);
    EXPECT_EQ(dialer.error().Text(), "key derivation: MD5 is not available");
    EXPECT_FALSE(writer);
    // Back to normal once a provider serves again.
    EXPECT_TRUE(BytesToKey("secret", 32));
}

TEST(ShadowsocksKdf, SubkeyMatchesVectors) {
    for (const auto& c : Vectors()["hkdf_sha1_subkey"]) {
        auto master = FromHex(c["master_key"].get<std::string>());
        auto salt = FromHex(c["salt"].get<std::string>());
        std::vector<std::byte> out(master.size());
        ASSERT_TRUE(DeriveSubkey(master, salt, out));
        EXPECT_EQ(ToHex(out), c["subkey"].get<std::string>());
    }
}

// Every write of the tunnel, salt and chunks, byte for byte.
TEST(AeadTunnel, WritesMatchVectors) {
    for (const auto& c : Vectors()["aead"]) {
        SCOPED_TRACE(c["method"].get<std::string>());
        const Method* method = FindMethod(c["method"].get<std::string>());
        ASSERT_NE(method, nullptr);
        auto key = BytesToKey(Text(FromHex(c["password"].get<std::string>())), method->keyLength).value();
        std::vector<std::string> expected;
        for (const auto& pieces : c["wire"]) {
            for (const auto& p : pieces) expected.push_back(p.get<std::string>());
        }
        // A write from the caller's memory, and one put into the tunnel's
        // chunk buffer and sealed there, go out the same.
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(inPlace ? "in place" : "from the caller's memory");
            auto conn = std::make_unique<test::MemoryStream>();
            auto writes = conn->Writes();
            auto tunnel = WrapConnection(*method, key, FromHex(c["salt"].get<std::string>()), std::move(conn));
            ASSERT_TRUE(tunnel);
            for (const auto& w : c["writes"]) {
                auto data = FromHex(w.get<std::string>());
                ASSERT_TRUE(test::RunCo([&](asio::io_context&) {
                    return inPlace ? test::WriteInPlace(**tunnel, data) : (*tunnel)->Write(data);
                }));
            }
            std::vector<std::string> got;
            for (const auto& w : *writes) got.push_back(ToHex(w));
            EXPECT_EQ(got, expected);
        }

        // Opening sends the same bytes as the first three writes, in one write.
        auto headConn = std::make_unique<test::MemoryStream>();
        auto headWrites = headConn->Writes();
        auto opened = WrapConnection(*method, key, FromHex(c["salt"].get<std::string>()), std::move(headConn));
        auto target = TargetAddress::Parse("example.com:443");
        ASSERT_TRUE(test::RunCo([&](asio::io_context&) { return (*opened)->WriteHead(*target); }));
        ASSERT_EQ(headWrites->size(), 1u);
        EXPECT_EQ(ToHex(headWrites->front()), expected[0] + expected[1] + expected[2] + expected[3]);
    }
}

// The reading side takes the same construction: the vectors' wire, fed in
// uneven pieces, gives back the writes.
TEST(AeadTunnel, ReadsVectorWireInAnyPieces) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}, SIZE_MAX}) {
        for (const auto& c : Vectors()["aead"]) {
            SCOPED_TRACE(c["method"].get<std::string>() + " piece " + std::to_string(piece));
            const Method* method = FindMethod(c["method"].get<std::string>());
            auto key = BytesToKey(Text(FromHex(c["password"].get<std::string>())), method->keyLength).value();
            std::vector<std::byte> wire, expected;
            for (const auto& pieces : c["wire"])
                for (const auto& p : pieces) std::ranges::copy(FromHex(p.get<std::string>()), std::back_inserter(wire));
            for (const auto& w : c["writes"]) std::ranges::copy(FromHex(w.get<std::string>()), std::back_inserter(expected));
            auto tunnel = WrapConnection(*method, key, std::vector<std::byte>(method->saltLength),
                                         std::make_unique<test::MemoryStream>(wire, piece));
            ASSERT_TRUE(tunnel);
            std::vector<std::byte> got;
            std::vector<std::byte> buf(1000);
            for (;;) {
                auto n = test::RunCo([&](asio::io_context&) { return (*tunnel)->ReadSome(buf); });
                if (!n) {
                    EXPECT_EQ(n.error().Text(), "EOF");
                    break;
                }
                got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            }
            EXPECT_EQ(got, expected);

            // Read in place, a view never holds bytes of two chunks: each is
            // one write of the vectors, the last cut at 16383 bytes.
            auto viewed = WrapConnection(*method, key, std::vector<std::byte>(method->saltLength),
                                         std::make_unique<test::MemoryStream>(wire, piece));
            std::vector<std::size_t> views, writes;
            auto all = test::RunCo([&](asio::io_context&) { return test::ReadAllViews(**viewed, &views); });
            ASSERT_TRUE(all) << all.error().Text();
            EXPECT_EQ(*all, expected);
            for (const auto& w : c["writes"]) {
                for (std::size_t left = w.get<std::string>().size() / 2; left > 0; left -= std::min(left, kMaxPayload)) {
                    writes.push_back(std::min(left, kMaxPayload));
                }
            }
            EXPECT_EQ(views, writes);
        }
    }
}

struct ReadCase {
    std::string name;
    std::function<void(std::vector<std::byte>&)> damage;
    std::string firstError;
};

TEST(AeadTunnel, ReadFailures) {
    const auto& c = Vectors()["aead"][0];  // aes-128-gcm, 16-byte salt
    const Method* method = FindMethod("aes-128-gcm");
    auto key = BytesToKey("secret", 16).value();
    std::vector<std::byte> wire;
    for (const auto& pieces : c["wire"])
        for (const auto& p : pieces) std::ranges::copy(FromHex(p.get<std::string>()), std::back_inserter(wire));
    const ReadCase cases[] = {
        {"flipped length tag", [](auto& w) { w[16 + 17] ^= std::byte{1}; }, "cipher: message authentication failed"},
        {"flipped payload", [](auto& w) { w[16 + 18] ^= std::byte{1}; }, "cipher: message authentication failed"},
        {"cut mid-salt", [](auto& w) { w.resize(5); }, "unexpected EOF"},
        {"cut mid-chunk", [](auto& w) { w.resize(16 + 20); }, "unexpected EOF"},
        {"nothing at all", [](auto& w) { w.clear(); }, "EOF"},
    };
    for (const auto& rc : cases) {
        SCOPED_TRACE(rc.name);
        auto damaged = wire;
        rc.damage(damaged);
        auto tunnel = WrapConnection(*method, key, std::vector<std::byte>(16), std::make_unique<test::MemoryStream>(damaged));
        std::vector<std::byte> buf(64);
        auto n = test::RunCo([&](asio::io_context&) { return (*tunnel)->ReadSome(buf); });
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().Text(), rc.firstError);
        // Out of step for good: a later read fails too.
        EXPECT_FALSE(test::RunCo([&](asio::io_context&) { return (*tunnel)->ReadSome(buf); }));
    }
}

TEST(AeadTunnel, LengthTopBitsAreIgnoredAndSmallReadsSplitAChunk) {
    // Sealed with python3-cryptography: salt 00..0f, password "secret",
    // length field 0xC00F over the 15-byte payload "hello, top bits".
    auto wire = FromHex(
        "000102030405060708090a0b0c0d0e0fa5575551b22c2b9ffd7a16310b33c81e143e64a68515eccb742099a6b958cc487324964d353d3c2dad88b146f3a203061f");
    auto tunnel = WrapConnection(*FindMethod("aes-128-gcm"), BytesToKey("secret", 16).value(), std::vector<std::byte>(16),
                                 std::make_unique<test::MemoryStream>(wire));
    std::string got;
    std::vector<std::byte> buf(10);
    std::vector<std::size_t> sizes;
    for (;;) {
        auto n = test::RunCo([&](asio::io_context&) { return (*tunnel)->ReadSome(buf); });
        if (!n) break;
        sizes.push_back(*n);
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, "hello, top bits");
    EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 5}));
}

TEST(AeadTunnel, ChunkSizes) {
    auto conn = std::make_unique<test::MemoryStream>();
    auto writes = conn->Writes();
    auto tunnel = WrapConnection(*FindMethod("aes-256-gcm"), BytesToKey("x", 32).value(), std::vector<std::byte>(32), std::move(conn));
    for (std::size_t n : {std::size_t{16383}, std::size_t{16384}, std::size_t{0}, std::size_t{1}}) {
        std::vector<std::byte> data(n);
        ASSERT_TRUE(test::RunCo([&](asio::io_context&) { return (*tunnel)->Write(data); }));
    }
    std::vector<std::size_t> sizes;
    for (const auto& w : *writes) sizes.push_back(w.size());
    // salt, one full chunk, then 16383 + 1, nothing for the empty write, then 1.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{32, 16417, 16417, 35, 35}));
}

}  // namespace
}  // namespace hollowgate::shadowsocks
