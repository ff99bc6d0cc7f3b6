#include "net/gulp_buffer.hpp"

#include <array>
#include <new>

namespace hollowgate {

namespace {

// A few spare buffers per thread cover the relays that move data at the same
// moment; more go back to the system.
constexpr std::size_t kPoolCapacity = 4;

struct Pool {
    std::array<std::byte*, kPoolCapacity> free{};
    std::size_t count = 0;
    ~Pool();
};

// Trivially destructible, so it can still be read after the pool is gone
// (a buffer released by an object that outlives the thread's pool).
thread_local bool poolGone = false;
thread_local Pool pool;

Pool::~Pool() {
    for (std::size_t i = 0; i < count; ++i) ::operator delete(free[i]);
    count = 0;
    poolGone = true;
}

}  // namespace

GulpBuffer GulpBuffer::Take() {
    if (!poolGone && pool.count > 0) return GulpBuffer(pool.free[--pool.count]);
    return GulpBuffer(static_cast<std::byte*>(::operator new(kGulpSize)));
}

void GulpBuffer::Release() {
    if (data_ == nullptr) return;
    if (!poolGone && pool.count < kPoolCapacity) {
        pool.free[pool.count++] = data_;
    } else {
        ::operator delete(data_);
    }
    data_ = nullptr;
}

}  // namespace hollowgate
