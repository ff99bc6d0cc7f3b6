/*
 * Holds the fixed figures of the quick and the full run. The initializers are positional, so their
 * order must follow the fields of Plan; neighbours of the same type would swap without a compile
 * error.
 */
#include "plan.hpp"

#include <algorithm>

namespace chainbench {

Plan MakePlan(bool quick, int idleRelays) {
    if (quick) {
        // Minimum and maximum bulk size are both 4 MiB, which pins it.
        return Plan{1,
                    0,
                    4 << 20,
                    4 << 20,
                    0,
                    std::chrono::seconds(20),
                    20,
                    std::chrono::seconds(5),
                    std::min(idleRelays, 50),
                    std::chrono::seconds(10),
                    std::chrono::seconds(120)};
    }
    return Plan{3,
                64ull << 20,
                64ull << 20,
                1ull << 30,
                2.0,
                std::chrono::seconds(8),
                1000,
                std::chrono::seconds(3),
                idleRelays,
                std::chrono::seconds(120),
                std::chrono::seconds(900)};
}

}  // namespace chainbench
