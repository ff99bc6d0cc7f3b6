/*
 * Draws random indexes from one engine that all callers share under its mutex.
 */
#include "manager/random.hpp"

#include <chrono>
#include <mutex>
#include <random>

namespace hollowgate::manager {

namespace {
struct Generator {
    std::mutex mutex;
    std::mt19937_64 engine{static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
};
// Built on first use with a clock seed, so RandomIndex works even before SeedRandom.
Generator& TheGenerator() {
    static Generator g;
    return g;
}
}  // namespace

void SeedRandom(std::uint64_t seed) {
    std::lock_guard lock(TheGenerator().mutex);
    TheGenerator().engine.seed(seed);
}

std::size_t RandomIndex(std::size_t n) {
    std::lock_guard lock(TheGenerator().mutex);
    // Both bounds are inclusive: n = 3 gives 0 to 2, while n = 0 would wrap around.
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(TheGenerator().engine);
}

}  // namespace hollowgate::manager
