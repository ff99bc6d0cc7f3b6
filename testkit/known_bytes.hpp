// Known bytes for the far ends of tests and benchmarks: what a source sends
// and a sink checks, so every byte relayed through the chain is verified.
// One pseudo-random block whose length is prime, repeated: a piece lost,
// repeated or moved by any record or chunk size shows as a mismatch.
// Streams side by side start at different places in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hollowgate::testkit {

class KnownBytes {
public:
    static constexpr std::size_t kPeriod = 65521;
    // The most At() hands out in one piece.
    static constexpr std::size_t kMaxPiece = std::size_t{256} * 1024;

    // Built once per process; safe to share between threads.
    static const KnownBytes& Get();

    // The bytes from offset `offset` on, kMaxPiece of them.
    const std::uint8_t* At(std::uint64_t offset) const { return bytes_.data() + offset % kPeriod; }
    // Whether `got` (at most kMaxPiece bytes) are the bytes at `offset`.
    bool Matches(std::uint64_t offset, std::span<const std::uint8_t> got) const;

    // Stream `stream` from its own start: any length.
    void Fill(std::uint32_t stream, std::uint64_t offset, std::span<std::byte> out) const;
    // The first index of `got` that differs from stream `stream` at
    // `offset`; npos when all match.
    std::size_t Mismatch(std::uint32_t stream, std::uint64_t offset, std::span<const std::byte> got) const;

private:
    KnownBytes();
    static std::uint64_t Start(std::uint32_t stream);
    std::vector<std::uint8_t> bytes_;
};

}  // namespace hollowgate::testkit
