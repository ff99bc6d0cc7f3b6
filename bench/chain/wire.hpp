// What the client and the sink say to each other through the chain, and the
// known bytes both sides compute (testkit/known_bytes.hpp), so every relayed
// byte is checked.
//
// A request is 9 bytes: an op and a big-endian 64-bit count.
//   'D' n  the sink sends n pattern bytes (from offset 0)
//   'U' n  the client sends n pattern bytes; the sink answers one byte,
//          kAckGood when all matched, kAckBad otherwise
//   'E' n  the client sends n bytes (n <= kMaxEcho); the sink sends them back
//   'Q' 0  the sink closes the connection, as a server that is done would
//   'O' and 'P'  as 'D' and 'U', but from pattern offset o instead of 0: the
//          count's top 16 bits are o, its low 48 bits n (AtOffset), so that
//          streams side by side differ
// Requests follow each other on one connection; between them it is idle,
// which is how relays are held.  The client sends 'Q' behind its last
// request, so the close starts at the server's end and no proxy has to
// carry a half-close through the tunnel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "testkit/known_bytes.hpp"

namespace chainbench {

inline constexpr char kDownload = 'D';
inline constexpr char kUpload = 'U';
inline constexpr char kEcho = 'E';
inline constexpr char kBye = 'Q';
inline constexpr char kDownloadAt = 'O';
inline constexpr char kUploadAt = 'P';
inline constexpr char kAckGood = 'K';
inline constexpr char kAckBad = 'X';
inline constexpr std::size_t kHeaderSize = 9;
inline constexpr std::uint64_t kMaxEcho = std::uint64_t{64} * 1024;
// The largest piece either side reads or writes at once.
inline constexpr std::size_t kChunk = std::size_t{256} * 1024;

inline std::array<std::uint8_t, kHeaderSize> Header(char op, std::uint64_t n) {
    std::array<std::uint8_t, kHeaderSize> h{};
    h[0] = static_cast<std::uint8_t>(op);
    for (int i = 0; i < 8; ++i) h[1 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    return h;
}

inline std::uint64_t HeaderCount(std::span<const std::uint8_t, kHeaderSize> h) {
    std::uint64_t n = 0;
    for (std::size_t i = 1; i < kHeaderSize; ++i) n = (n << 8) | h[i];
    return n;
}

// The count of an 'O' or 'P' request, and its two halves.
inline constexpr int kOffsetShift = 48;
inline std::uint64_t AtOffset(std::uint64_t offset, std::uint64_t n) { return (offset << kOffsetShift) | n; }
inline std::uint64_t OffsetOf(std::uint64_t count) { return count >> kOffsetShift; }
inline std::uint64_t LengthOf(std::uint64_t count) { return count & ((std::uint64_t{1} << kOffsetShift) - 1); }

// The bytes of 'D', 'U', 'O' and 'P'.
using Pattern = hollowgate::testkit::KnownBytes;
static_assert(kChunk <= Pattern::kMaxPiece);

}  // namespace chainbench
