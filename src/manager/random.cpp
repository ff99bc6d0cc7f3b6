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
Generator& generator() {
    static Generator g;
    return g;
}
}  // namespace

void SeedRandom(std::uint64_t seed) {
    std::lock_guard lock(generator().mutex);
    generator().engine.seed(seed);
}

std::size_t RandomIndex(std::size_t n) {
    std::lock_guard lock(generator().mutex);
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator().engine);
}

}  // namespace hollowgate::manager
