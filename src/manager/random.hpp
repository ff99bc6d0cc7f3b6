// The program-wide pseudo-random generator: seeded once at start, safe to
// use from several threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hollowgate::manager {

void SeedRandom(std::uint64_t seed);

// Uniform over [0, n); n must be positive.
std::size_t RandomIndex(std::size_t n);

}  // namespace hollowgate::manager
