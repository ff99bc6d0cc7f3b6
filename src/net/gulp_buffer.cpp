#include "net/gulp_buffer.hpp"

#include <array>
#include <new>

namespace hollowgate::net {

namespace {

struct Pool {
    std::array<std::byte*, kGulpPoolCapacity> free{};
    std::size_t count = 0;
    ~Pool();
};

// Trivially destructible, so it can still be read after the pool is gone
// (a buffer released by an object that outlives the thread's pool).
thread_local bool poolGone = false;
thread_local Pool pool;
thread_local std::ptrdiff_t held = 0;

Pool::~Pool() {
    for (std::size_t i = 0; i < count; ++i) ::operator delete(free[i]);
    count = 0;
    poolGone = true;
}

}  // namespace

GulpBuffer GulpBuffer::Take() {
    ++held;
    if (!poolGone && pool.count > 0) return GulpBuffer(pool.free[--pool.count]);
    return GulpBuffer(static_cast<std::byte*>(::operator new(kGulpSize)));
}

void GulpBuffer::Release() {
    if (data_ == nullptr) return;
    --held;
    if (!poolGone && pool.count < kGulpPoolCapacity) {
        pool.free[pool.count++] = data_;
    } else {
        ::operator delete(data_);
    }
    data_ = nullptr;
}

std::size_t GulpBuffer::PooledOnThisThread() { return poolGone ? 0 : pool.count; }

std::ptrdiff_t GulpBuffer::HeldOnThisThread() { return held; }

}  // namespace hollowgate::net
