// Large buffers for moving data in few system calls, lent per thread: a
// relay holds one only while bytes pass through it, so an idle relay holds
// none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace hollowgate::net {

// One read or write of the relay at most.  A system call costs about as much
// as the cipher's work on 16 KiB, so calls are made this large; it is room
// for sixteen whole sealed chunks of a tunnel (16 x 16,417 bytes).
inline constexpr std::size_t kGulpSize = std::size_t{257} * 1024;
// Spare buffers a thread keeps for the relays that move data at the same
// moment; more go back to the system.
inline constexpr std::size_t kGulpPoolCapacity = 4;

class GulpBuffer {
public:
    GulpBuffer() = default;
    // From the thread's pool, or new when the pool is empty.
    static GulpBuffer Take();
    ~GulpBuffer() { Release(); }
    GulpBuffer(GulpBuffer&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
    GulpBuffer& operator=(GulpBuffer&& other) noexcept {
        if (this != &other) {
            Release();
            data_ = std::exchange(other.data_, nullptr);
        }
        return *this;
    }
    GulpBuffer(const GulpBuffer&) = delete;
    GulpBuffer& operator=(const GulpBuffer&) = delete;

    // Back to the thread's pool; the buffer is then empty.
    void Release();
    // Returns how many spare buffers the calling thread's pool holds, for
    // tests and diagnostics.
    static std::size_t PooledOnThisThread();
    // Returns how many buffers were taken on the calling thread and not yet
    // released on it, for tests and diagnostics.
    static std::ptrdiff_t HeldOnThisThread();
    // The buffer, taken from the pool first when there is none: for holders
    // that take one only once bytes pass.
    std::byte* TakeIfNeeded() {
        if (data_ == nullptr) *this = Take();
        return data_;
    }

    explicit operator bool() const { return data_ != nullptr; }
    std::byte* Data() const { return data_; }

private:
    explicit GulpBuffer(std::byte* data) : data_(data) {}
    std::byte* data_ = nullptr;
};

}  // namespace hollowgate::net
