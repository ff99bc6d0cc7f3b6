// The AEAD tunnel's reading side fed what a server sends.  Two ways in:
// bytes as they come (the salt, then whatever), which almost never get past
// the first tag; and records whose length fields and payloads the input
// picks, sealed correctly first, so the chunk framing behind the tags is
// reached, with a bit flipped where the input says.
//
// Input: a byte with the method, the way in and the read piece size; a byte
// with the caller's buffer size and whether reads and writes go in place
// (gulps, write slots) by turns; then, for sealed records, a flip (a byte
// whose high half says whether and low bits which bit, then a 16-bit offset)
// and records of [flags][length field, 2 bytes][payload].  With flags bit 0
// the payload is not in the input but a pattern as long as the field says,
// so full chunks cost three bytes.
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "shadowsocks/aead.hpp"
#include "shadowsocks/kdf.hpp"
#include "shadowsocks/method.hpp"
#include "shadowsocks/tunnel.hpp"
#include "support/memory_stream.hpp"

namespace {

using namespace hollowgate;
using namespace hollowgate::shadowsocks;
using Bytes = std::vector<std::byte>;

// Three full chunks at most, and fewer bytes when they come in small pieces:
// every piece is a round through the coroutines, and a run must stay short.
std::size_t StreamLimit(std::size_t smallestPiece) { return std::clamp<std::size_t>(smallestPiece * 64, 256, 3 * kMaxChunk); }

const Method& PickMethod(std::uint8_t selector) {
    static constexpr std::string_view kNames[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};
    const Method* m = FindMethod(kNames[selector % std::size(kNames)]);
    FUZZ_CHECK(m != nullptr);
    return *m;
}

fuzz::ReadOutcome ReadThroughTunnel(const Method& method, const Bytes& key, Bytes server, std::size_t piece, std::size_t bufferSize,
                                    bool inPlace) {
    const Bytes ourSalt(method.saltLength, std::byte{0x5A});
    auto tunnel = WrapConnection(method, key, ourSalt, std::make_unique<test::MemoryStream>(std::move(server), piece));
    FUZZ_CHECK(tunnel);
    asio::io_context io;
    // Past one whole chunk a larger buffer changes nothing.
    return fuzz::Run(io, fuzz::ReadAll(**tunnel, std::min(bufferSize, kMaxChunk + 1), inPlace));
}

bool KnownEnd(const std::string& error) {
    return error == "EOF" || error == "unexpected EOF" || error == "cipher: message authentication failed";
}

// Writes the payload through a tunnel in pieces and opens what went out
// with a reader of its own, fed in pieces too.
void RoundTrip(const Method& method, const Bytes& key, const Bytes& payload, std::size_t piece, bool inPlace) {
    const Bytes salt(method.saltLength, std::byte{0xA5});
    auto conn = std::make_unique<test::MemoryStream>();
    auto writes = conn->Writes();
    auto tunnel = WrapConnection(method, key, salt, std::move(conn));
    FUZZ_CHECK(tunnel);
    asio::io_context io;
    fuzz::Run(io, fuzz::WriteInPieces(**tunnel, payload, piece, inPlace));

    Bytes sent;
    for (const auto& w : *writes) sent.insert(sent.end(), w.begin(), w.end());
    AeadReader reader(method, key);
    Bytes opened;
    std::size_t at = 0;
    for (;;) {
        auto status = reader.Advance();
        FUZZ_CHECK(status != AeadReader::Status::Failed);
        if (status == AeadReader::Status::Ready) {
            auto p = reader.Payload();
            auto take = std::min(p.size(), piece);
            opened.insert(opened.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(take));
            reader.Consume(take);
            continue;
        }
        if (at == sent.size()) break;
        auto space = reader.ReceiveSpace();
        FUZZ_CHECK(!space.empty());
        auto n = std::min({space.size(), piece, sent.size() - at});
        std::copy_n(sent.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
        reader.Received(n);
        at += n;
    }
    FUZZ_CHECK(!reader.HasPartial());
    FUZZ_CHECK(opened == payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const auto head = in.Byte();
    const Method& method = PickMethod(head & 3);
    const bool sealed = (head & 4) != 0;
    const std::size_t piece = fuzz::PieceSize(head >> 3);
    const auto second = in.Byte();
    const std::size_t bufferSize = fuzz::PieceSize(second & 0x3F);
    const bool inPlace = (second & 0x40) != 0;
    const Bytes key = BytesToKey("fuzz", method.keyLength).value();

    if (!sealed) {
        const Bytes server = fuzz::Vec(in.Rest());
        auto out = ReadThroughTunnel(method, key, server, piece, bufferSize, inPlace);
        FUZZ_CHECK(KnownEnd(out.error));
        FUZZ_CHECK(out.payload.size() <= server.size());
        return 0;
    }

    const auto flip = in.Byte();
    const auto flipAt = in.Uint16();

    // The server's side: its salt, then the records, each length field sealed
    // as the input gives it, the top bits included.
    const Bytes serverSalt(method.saltLength, std::byte{0x3C});
    auto cipher = AeadCipher::Make(method, key, serverSalt);
    FUZZ_CHECK(cipher);
    Bytes stream = serverSalt;
    Bytes expected;      // what a correct reader hands out
    bool framed = true;  // every record so far says its own length
    bool anyRecord = false;
    std::vector<std::pair<std::size_t, std::size_t>> records;  // stream end, expected size after it
    const std::size_t limit = StreamLimit(std::min(piece, bufferSize));
    while (!in.Empty()) {
        const auto flags = in.Byte();
        const auto field = in.Uint16();
        const std::size_t declared = field & kMaxPayload;
        if (stream.size() + kLengthBlock + declared + kTagSize > limit) break;
        Bytes payload;
        if (flags & 1) {
            payload.resize(declared);
            for (std::size_t i = 0; i < declared; ++i) payload[i] = static_cast<std::byte>(i * 7 + flags);
        } else {
            payload = fuzz::Vec(in.Bytes(declared));
        }
        const std::byte fieldBytes[2] = {static_cast<std::byte>(field >> 8), static_cast<std::byte>(field & 0xFF)};
        const auto start = stream.size();
        stream.resize(start + kLengthBlock + payload.size() + kTagSize);
        FUZZ_CHECK(cipher->Seal(fieldBytes, std::span(stream).subspan(start, kLengthBlock)));
        FUZZ_CHECK(cipher->Seal(payload, std::span(stream).subspan(start + kLengthBlock, payload.size() + kTagSize)));
        anyRecord = true;
        framed = framed && payload.size() == declared;
        if (framed) {
            expected.insert(expected.end(), payload.begin(), payload.end());
            records.emplace_back(stream.size(), expected.size());
        }
    }

    const bool flipped = (flip & 0xF0) != 0 && !stream.empty();
    std::size_t flipOffset = 0;
    if (flipped) {
        flipOffset = flipAt % stream.size();
        stream[flipOffset] ^= static_cast<std::byte>(1u << (flip & 7));
    }

    auto out = ReadThroughTunnel(method, key, stream, piece, bufferSize, inPlace);
    FUZZ_CHECK(KnownEnd(out.error));
    if (!flipped) {
        FUZZ_CHECK(out.payload == expected);
        FUZZ_CHECK((out.error == "EOF") == framed);
    } else {
        // Nothing past the damaged chunk comes out, and the damage is found
        // whenever a chunk covers it.
        std::size_t intact = 0;
        for (const auto& [end, delivered] : records) {
            if (end <= flipOffset) intact = delivered;
        }
        FUZZ_CHECK(out.payload.size() == intact);
        FUZZ_CHECK(std::equal(out.payload.begin(), out.payload.end(), expected.begin()));
        if (anyRecord) FUZZ_CHECK(out.error != "EOF");
    }

    if (!flipped && framed && expected.size() <= 64 * 1024) RoundTrip(method, key, expected, piece, inPlace);
    return 0;
}
