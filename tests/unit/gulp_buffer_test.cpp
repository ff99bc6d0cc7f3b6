#include "net/gulp_buffer.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace hollowgate::net {
namespace {

// Each case runs on a thread of its own, so it starts with an empty pool.
template <typename F>
void OnFreshThread(F f) {
    std::thread(f).join();
}

TEST(GulpBuffer, AReleasedBufferIsTakenAgainOnItsThread) {
    OnFreshThread([] {
        auto a = GulpBuffer::Take();
        std::byte* first = a.Data();
        ASSERT_NE(first, nullptr);
        a.Release();
        EXPECT_FALSE(a);
        EXPECT_EQ(GulpBuffer::PooledOnThisThread(), 1u);
        auto b = GulpBuffer::Take();
        EXPECT_EQ(b.Data(), first);
        EXPECT_EQ(GulpBuffer::PooledOnThisThread(), 0u);
    });
}

TEST(GulpBuffer, ThePoolKeepsOnlyItsCapacity) {
    OnFreshThread([] {
        std::vector<GulpBuffer> held;
        for (std::size_t i = 0; i < kGulpPoolCapacity + 3; ++i) held.push_back(GulpBuffer::Take());
        held.clear();
        EXPECT_EQ(GulpBuffer::PooledOnThisThread(), kGulpPoolCapacity);
    });
}

TEST(GulpBuffer, AHolderTakesOneOnlyWhenAskedForIt) {
    OnFreshThread([] {
        GulpBuffer idle;
        EXPECT_FALSE(idle);
        EXPECT_EQ(idle.Data(), nullptr);
        EXPECT_NE(idle.TakeIfNeeded(), nullptr);
        EXPECT_TRUE(idle);
    });
}

// The pool's buffers go back to the system when its thread ends; under
// LeakSanitizer (make test) a pool that kept them fails the run.
TEST(GulpBuffer, APoolIsFreedWithItsThread) {
    OnFreshThread([] {
        std::vector<GulpBuffer> held;
        for (std::size_t i = 0; i < kGulpPoolCapacity; ++i) held.push_back(GulpBuffer::Take());
        held.clear();
        EXPECT_EQ(GulpBuffer::PooledOnThisThread(), kGulpPoolCapacity);
    });
}

}  // namespace
}  // namespace hollowgate::net
