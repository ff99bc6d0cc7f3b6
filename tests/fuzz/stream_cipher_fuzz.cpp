// The stream-method tunnel's reading side fed what a server sends, for every
// stream method: bytes as they come (the IV, then anything: each byte
// decrypts to something), and plaintext the input picks, encrypted first,
// which must come back whole however the reads and writes are cut.  A run
// in pieces must match one pass of the cipher over everything.
//
// Input: a byte picking the method, a byte with the way in and the read
// piece size, a byte with the caller's buffer size and whether writes go
// into the tunnel's write slot by turns, a byte with the write piece size,
// then the server's bytes or the plaintext.
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "shadowsocks/kdf.hpp"
#include "shadowsocks/method.hpp"
#include "shadowsocks/stream_cipher.hpp"
#include "shadowsocks/tunnel.hpp"
#include "support/memory_stream.hpp"

namespace {

using namespace hollowgate;
using namespace hollowgate::shadowsocks;
using Bytes = std::vector<std::byte>;

const Method& PickMethod(std::uint8_t selector) {
    static const std::vector<const Method*> methods = [] {
        std::vector<const Method*> out;
        for (const auto& m : AllMethods()) {
            if (m.construction == Construction::Stream) out.push_back(&m);
        }
        return out;
    }();
    return *methods[selector % methods.size()];
}

// One pass of a fresh cipher over all of `in`.
Bytes OnePass(const Method& method, const Bytes& key, std::span<const std::byte> iv, std::span<const std::byte> in,
              StreamCipher::Direction direction) {
    auto cipher = StreamCipher::Make(method, key, iv, direction);
    FUZZ_CHECK(cipher);
    Bytes out(in.size());
    if (!in.empty()) FUZZ_CHECK(cipher->Apply(in, out));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const Method& method = PickMethod(in.Byte());
    const auto mode = in.Byte();
    const bool sealed = (mode & 1) != 0;
    const std::size_t piece = fuzz::PieceSize(mode >> 1);
    const auto third = in.Byte();
    const std::size_t bufferSize = fuzz::PieceSize(third & 0x3F);
    const bool inPlace = (third & 0x40) != 0;
    const std::size_t writePiece = fuzz::PieceSize(in.Byte());
    const Bytes key = BytesToKey("fuzz", method.keyLength).value();
    const Bytes ourIv(method.saltLength, std::byte{0x5A});

    // Without OpenSSL's legacy provider some methods can't be had at all;
    // that is told to the user elsewhere.
    if (!StreamCipher::Make(method, key, ourIv, StreamCipher::Direction::Encrypt)) return 0;

    // Fewer bytes when they go in small pieces: every piece is a round
    // through the coroutines, and a run must stay short.
    auto rest = in.Rest();
    rest = rest.first(std::min(rest.size(), std::clamp<std::size_t>(std::min({piece, bufferSize, writePiece}) * 64, 256, 40000)));
    Bytes server;
    Bytes plaintext;
    const Bytes serverIv(method.saltLength, std::byte{0x3C});
    if (sealed) {
        plaintext = fuzz::Vec(rest);
        server = serverIv;
        auto encrypted = OnePass(method, key, serverIv, plaintext, StreamCipher::Direction::Encrypt);
        server.insert(server.end(), encrypted.begin(), encrypted.end());
    } else {
        server = fuzz::Vec(rest);
    }

    auto tunnel = WrapConnection(method, key, ourIv, std::make_unique<test::MemoryStream>(server, piece));
    FUZZ_CHECK(tunnel);
    asio::io_context io;
    // Past the write buffer a larger one changes nothing.
    auto out = fuzz::Run(io, fuzz::ReadAll(**tunnel, std::min<std::size_t>(bufferSize, 16 * 1024 + 1), inPlace));

    if (server.size() < method.saltLength) {
        FUZZ_CHECK(out.payload.empty());
        FUZZ_CHECK(out.error == (server.empty() ? "EOF" : "unexpected EOF"));
        return 0;
    }
    FUZZ_CHECK(out.error == "EOF");
    auto serverIvSeen = std::span(server).first(method.saltLength);
    FUZZ_CHECK(out.payload ==
               OnePass(method, key, serverIvSeen, std::span(server).subspan(method.saltLength), StreamCipher::Direction::Decrypt));
    if (sealed) FUZZ_CHECK(out.payload == plaintext);
    if (!sealed) return 0;

    // The writing side, cut where the input says: our IV once, then the
    // plaintext under one running cipher.
    auto conn = std::make_unique<test::MemoryStream>();
    auto writes = conn->Writes();
    auto writer = WrapConnection(method, key, ourIv, std::move(conn));
    FUZZ_CHECK(writer);
    fuzz::Run(io, fuzz::WriteInPieces(**writer, plaintext, writePiece, inPlace));
    Bytes sent;
    for (const auto& w : *writes) sent.insert(sent.end(), w.begin(), w.end());
    if (plaintext.empty()) {
        FUZZ_CHECK(sent.empty());
        return 0;
    }
    FUZZ_CHECK(sent.size() == ourIv.size() + plaintext.size());
    FUZZ_CHECK(std::equal(ourIv.begin(), ourIv.end(), sent.begin()));
    FUZZ_CHECK(OnePass(method, key, ourIv, std::span(sent).subspan(ourIv.size()), StreamCipher::Direction::Decrypt) == plaintext);
    return 0;
}
