// Key derivation and the AEAD tunnel's bytes against answers computed
// outside this code (the vectors file, python3-cryptography).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fstream>

#include "shadowsocks/aead.hpp"
#include "shadowsocks/kdf.hpp"
#include "shadowsocks/stream_cipher.hpp"
#include "shadowsocks/target_address.hpp"
#include "shadowsocks/tunnel.hpp"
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
        auto conn = std::make_unique<test::MemoryStream>();
        auto writes = conn->Writes();
        auto tunnel = WrapConnection(*method, key, FromHex(c["salt"].get<std::string>()), std::move(conn));
        ASSERT_TRUE(tunnel);
        for (const auto& w : c["writes"]) {
            auto data = FromHex(w.get<std::string>());
            ASSERT_TRUE(test::RunCo([&](asio::io_context&) { return (*tunnel)->Write(data); }));
        }
        std::vector<std::string> got;
        for (const auto& w : *writes) got.push_back(ToHex(w));
        EXPECT_EQ(got, expected);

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
            auto tunnel =
                WrapConnection(*method, key, std::vector<std::byte>(method->saltLength), std::make_unique<test::MemoryStream>(wire, piece));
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
        }
    }
}

// A wire and the payloads of its chunks, from the vectors.
struct VectorWire {
    std::vector<std::byte> wire;
    std::vector<std::vector<std::byte>> payloads;  // one per chunk, in order
};

VectorWire WireOf(const nlohmann::json& c) {
    VectorWire v;
    for (const auto& pieces : c["wire"])
        for (const auto& p : pieces) std::ranges::copy(FromHex(p.get<std::string>()), std::back_inserter(v.wire));
    for (const auto& w : c["writes"]) {
        auto data = FromHex(w.get<std::string>());
        for (std::size_t at = 0; at < data.size(); at += kMaxPayload) {
            auto end = data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + kMaxPayload));
            v.payloads.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at), end);
        }
    }
    return v;
}

// Gulps until the stream ends: the payloads handed on, one vector per gulp.
std::vector<std::vector<std::vector<std::byte>>> Gulps(net::Stream& s, std::string& end) {
    std::vector<std::vector<std::vector<std::byte>>> gulps;
    for (;;) {
        auto pieces = test::RunCo([&](asio::io_context&) { return dynamic_cast<net::GulpSource&>(s).ReadGulp(); });
        if (!pieces) {
            end = pieces.error().Text();
            return gulps;
        }
        auto& gulp = gulps.emplace_back();
        for (const auto& p : *pieces) {
            auto* b = static_cast<const std::byte*>(p.data());
            gulp.emplace_back(b, b + p.size());
        }
    }
}

// Whatever the pieces the server's bytes arrive in, a gulp hands on every
// chunk that is whole, each chunk's payload as one piece, and keeps a
// partial one for the next read; all at once, one gulp takes every chunk.
TEST(AeadTunnel, GulpsOpenEveryWholeChunkAndKeepThePartialOne) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{16417 + 5}, SIZE_MAX}) {
        for (const auto& c : Vectors()["aead"]) {
            SCOPED_TRACE(c["method"].get<std::string>() + " piece " + std::to_string(piece));
            const Method* method = FindMethod(c["method"].get<std::string>());
            auto key = BytesToKey(Text(FromHex(c["password"].get<std::string>())), method->keyLength).value();
            auto v = WireOf(c);
            auto tunnel = WrapConnection(*method, key, std::vector<std::byte>(method->saltLength),
                                         std::make_unique<test::MemoryStream>(v.wire, piece));
            ASSERT_TRUE(tunnel);
            std::string end;
            auto gulps = Gulps(**tunnel, end);
            EXPECT_EQ(end, "EOF");
            std::vector<std::vector<std::byte>> chunks;
            for (const auto& g : gulps) chunks.insert(chunks.end(), g.begin(), g.end());
            EXPECT_EQ(chunks, v.payloads);
            if (piece == SIZE_MAX) { EXPECT_EQ(gulps.size(), 1u); }
        }
    }
}

// A chunk whose tag fails among good ones read in the same call: the good
// ones before it are handed on, nothing of it, and the next read fails.
TEST(AeadTunnel, GulpStopsBeforeAChunkThatFails) {
    const auto& c = Vectors()["aead"][0];  // aes-128-gcm, 16-byte salt
    const Method* method = FindMethod("aes-128-gcm");
    auto key = BytesToKey("secret", 16).value();
    auto v = WireOf(c);
    // Salt 16, then chunks of 36, 45 and 36 bytes; the fourth carries 100 bytes.
    const std::size_t fourth = 16 + 36 + 45 + 36;
    for (std::size_t at : {fourth + 17, fourth + 18 + 50, fourth + 18 + 100 + 15}) {
        SCOPED_TRACE(at);
        auto damaged = v.wire;
        damaged[at] ^= std::byte{0x80};
        auto tunnel = WrapConnection(*method, key, std::vector<std::byte>(16), std::make_unique<test::MemoryStream>(damaged));
        std::string end;
        auto gulps = Gulps(**tunnel, end);
        ASSERT_EQ(gulps.size(), 1u);
        EXPECT_EQ(gulps[0], (std::vector<std::vector<std::byte>>(v.payloads.begin(), v.payloads.begin() + 3)));
        EXPECT_EQ(end, "cipher: message authentication failed");
        EXPECT_FALSE(test::RunCo([&](asio::io_context&) { return dynamic_cast<net::GulpSource&>(**tunnel).ReadGulp(); }));
    }
}

// Bytes laid into the write slots by one large read go out as chunks of at
// most 16383 payload bytes, all in one write: the vectors' chunks, each
// write's chunks joined (a plain write of 16384 bytes goes as two).
TEST(AeadTunnel, SlotsSealManyChunksIntoOneWrite) {
    for (const auto& c : Vectors()["aead"]) {
        SCOPED_TRACE(c["method"].get<std::string>());
        const Method* method = FindMethod(c["method"].get<std::string>());
        auto key = BytesToKey(Text(FromHex(c["password"].get<std::string>())), method->keyLength).value();
        auto conn = std::make_unique<test::MemoryStream>();
        auto writes = conn->Writes();
        auto tunnel = WrapConnection(*method, key, FromHex(c["salt"].get<std::string>()), std::move(conn));
        ASSERT_TRUE(tunnel);
        std::vector<std::string> expected;
        for (const auto& pieces : c["wire"]) {
            std::string joined;
            for (const auto& p : pieces) joined += p.get<std::string>();
            expected.push_back(joined);
        }
        // The salt goes alone, ahead of the first write.
        expected.insert(expected.begin(), expected[0].substr(0, 2 * method->saltLength));
        expected[1] = expected[1].substr(2 * method->saltLength);
        // The relay's slots take turns with plain writes (the handshake's).
        bool viaSlots = true;
        for (const auto& w : c["writes"]) {
            auto data = FromHex(w.get<std::string>());
            if (viaSlots) {
                auto slots = dynamic_cast<net::SlotSink&>(**tunnel).WriteSlots();
                ASSERT_EQ(slots.size(), kChunksPerGulp);
                EXPECT_EQ(asio::buffer_copy(slots, asio::buffer(data)), data.size());
                ASSERT_TRUE(
                    test::RunCo([&](asio::io_context&) { return dynamic_cast<net::SlotSink&>(**tunnel).CommitSlots(data.size()); }));
            } else {
                ASSERT_TRUE(test::RunCo([&](asio::io_context&) { return (*tunnel)->Write(data); }));
            }
            viaSlots = !viaSlots;
        }
        std::vector<std::string> got;
        for (const auto& w : *writes) got.push_back(ToHex(w));
        EXPECT_EQ(got, expected);
    }
}

// As many bytes as all the slots hold: sixteen full chunks, one write, and
// the reading side gives back the bytes in chunks of 16383.
TEST(AeadTunnel, FullSlotsMakeFullChunks) {
    const Method* method = FindMethod("chacha20-ietf-poly1305");
    auto key = BytesToKey("x", 32).value();
    auto conn = std::make_unique<test::MemoryStream>();
    auto writes = conn->Writes();
    auto tunnel = WrapConnection(*method, key, std::vector<std::byte>(32), std::move(conn));
    ASSERT_TRUE(tunnel);
    auto data = test::RandomBytes(kChunksPerGulp * kMaxPayload, 9);
    auto slots = dynamic_cast<net::SlotSink&>(**tunnel).WriteSlots();
    ASSERT_EQ(asio::buffer_copy(slots, asio::buffer(data)), data.size());
    ASSERT_TRUE(test::RunCo([&](asio::io_context&) { return dynamic_cast<net::SlotSink&>(**tunnel).CommitSlots(data.size()); }));
    ASSERT_EQ(writes->size(), 2u);  // the salt, then everything
    EXPECT_EQ((*writes)[1].size(), kChunksPerGulp * kMaxChunk);

    std::vector<std::byte> wire = (*writes)[0];
    wire.insert(wire.end(), (*writes)[1].begin(), (*writes)[1].end());
    auto reader = WrapConnection(*method, key, std::vector<std::byte>(32), std::make_unique<test::MemoryStream>(wire));
    std::string end;
    auto gulps = Gulps(**reader, end);
    EXPECT_EQ(end, "EOF");
    std::vector<std::byte> back;
    std::vector<std::size_t> chunks;
    for (const auto& g : gulps) {
        for (const auto& chunk : g) {
            back.insert(back.end(), chunk.begin(), chunk.end());
            chunks.push_back(chunk.size());
        }
    }
    EXPECT_TRUE(back == data);
    EXPECT_EQ(chunks, std::vector<std::size_t>(kChunksPerGulp, kMaxPayload));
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
        "000102030405060708090a0b0c0d0e0fa5575551b22c2b9ffd7a16310b33c81e143e64a68515eccb742099a6b958cc487324964d353d3c2dad88b146f3a203061"
        "f");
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

// Output that does not fit is refused before a byte is written, whatever
// the method.
TEST(CipherOutput, RoomIsCheckedBeforeWriting) {
    const std::vector<std::byte> in(100, std::byte{1});
    for (const char* name : {"aes-128-gcm", "chacha20-ietf-poly1305"}) {
        SCOPED_TRACE(name);
        const Method& method = *FindMethod(name);
        const auto key = BytesToKey("x", method.keyLength).value();
        const std::vector<std::byte> salt(method.saltLength);
        auto cipher = AeadCipher::Make(method, key, salt);
        ASSERT_TRUE(cipher);
        std::vector<std::byte> out(in.size() + kTagSize + 1, std::byte{0xEE});
        EXPECT_FALSE(cipher->Seal(in, std::span(out).first(in.size() + kTagSize - 1)));
        EXPECT_FALSE(cipher->Seal(in, out));
        EXPECT_EQ(out, std::vector<std::byte>(out.size(), std::byte{0xEE}));
        EXPECT_FALSE(cipher->Open(std::span(out).first(kTagSize - 1)));

        auto writer = AeadWriter::Make(method, key, salt);
        ASSERT_TRUE(writer);
        std::vector<std::byte> chunk(in.size() + kChunkOverhead - 1, std::byte{0xEE});
        auto sealed = writer->SealChunkTo(in, chunk);
        ASSERT_FALSE(sealed);
        EXPECT_EQ(sealed.error().Text(), "cipher: no room for the chunk");
        EXPECT_EQ(chunk, std::vector<std::byte>(chunk.size(), std::byte{0xEE}));
        // One byte more than all the slots hold.
        auto many = writer->SealSlots(kChunksPerGulp * kMaxPayload + 1);
        ASSERT_FALSE(many);
        EXPECT_EQ(many.error().Text(), "cipher: no room for the chunk");
    }
    for (const char* name : {"aes-256-cfb", "chacha20", "rc4-md5"}) {
        SCOPED_TRACE(name);
        const Method& method = *FindMethod(name);
        auto cipher = StreamCipher::Make(method, BytesToKey("x", method.keyLength).value(), std::vector<std::byte>(method.saltLength),
                                         StreamCipher::Direction::Encrypt);
        ASSERT_TRUE(cipher);
        std::vector<std::byte> out(in.size() - 1, std::byte{0xEE});
        EXPECT_FALSE(cipher->Apply(in, out));
        EXPECT_EQ(out, std::vector<std::byte>(out.size(), std::byte{0xEE}));
    }
}

}  // namespace
}  // namespace hollowgate::shadowsocks
