#include "net/stream.hpp"

namespace hollowgate::net {

// What a stream offers when it has nothing better: no readiness to wait
// for, and the scattered and gathered forms one piece at a time.

asio::awaitable<Result<void>> Stream::WaitReadable() { co_return Result<void>{}; }

asio::awaitable<Result<std::size_t>> Stream::ReadSomeInto(Slots slots) {
    for (const auto& slot : slots) {
        if (slot.size() > 0) co_return co_await ReadSome({static_cast<std::byte*>(slot.data()), slot.size()});
    }
    co_return 0;
}

asio::awaitable<Result<void>> Stream::WriteAll(Pieces pieces) {
    for (const auto& piece : pieces) {
        if (piece.size() == 0) continue;
        if (auto r = co_await Write({static_cast<const std::byte*>(piece.data()), piece.size()}); !r) co_return r;
    }
    co_return Result<void>{};
}

}  // namespace hollowgate::net
