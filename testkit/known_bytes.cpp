/*
 * Builds one repeating block and compares or copies pieces of it. The constructor stores kMaxPiece
 * bytes beyond the period, so At() can reduce an offset modulo kPeriod and still point at a full
 * contiguous piece. Fill and Mismatch both add Start(stream), so sender and checker agree on a
 * stream's bytes.
 */
#include "testkit/known_bytes.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace hollowgate::testkit {

KnownBytes::KnownBytes() : bytes_(kPeriod + kMaxPiece) {
    // A fixed seed gives the same bytes in every process; it must not be zero, since these shifts
    // and XORs would keep zero forever.
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i < kPeriod; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        bytes_[i] = static_cast<std::uint8_t>(x >> 24);
    }
    // Must run upwards: past two periods it copies bytes this loop wrote.
    for (std::size_t i = kPeriod; i < bytes_.size(); ++i) bytes_[i] = bytes_[i - kPeriod];
}

const KnownBytes& KnownBytes::Get() {
    static const KnownBytes bytes;
    return bytes;
}

// `offset` counts in the block itself, with no stream start added.
bool KnownBytes::Matches(std::uint64_t offset, std::span<const std::uint8_t> got) const {
    return std::memcmp(At(offset), got.data(), got.size()) == 0;
}

// Far apart for the few streams a test opens, and never a whole period.
std::uint64_t KnownBytes::Start(std::uint32_t stream) { return (std::uint64_t{stream} * 7919) % kPeriod; }

void KnownBytes::Fill(std::uint32_t stream, std::uint64_t offset, std::span<std::byte> out) const {
    std::uint64_t at = Start(stream) + offset;
    for (std::size_t done = 0; done < out.size();) {
        const std::size_t n = std::min(out.size() - done, kMaxPiece);
        std::memcpy(out.data() + done, At(at), n);
        done += n;
        at += n;
    }
}

std::size_t KnownBytes::Mismatch(std::uint32_t stream, std::uint64_t offset, std::span<const std::byte> got) const {
    const std::uint64_t at = Start(stream) + offset;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (static_cast<std::uint8_t>(got[i]) != *At(at + i)) return i;
    }
    return std::string::npos;
}

}  // namespace hollowgate::testkit
