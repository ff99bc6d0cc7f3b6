// The plainest copy loop through Asio, one direction: one read of up to
// 256 KiB, one write of what it read, until either fails; then the
// destination's sending side ends.  The Asio floor of the chain bench and
// the relay micro-benchmark's baseline.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cstddef>
#include <memory>

#include "asio_setup/as_tuple.hpp"

namespace bench {

inline constexpr std::size_t kCopyCall = std::size_t{256} * 1024;

inline asio::awaitable<void> AsioCopy(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
    using asio_setup::kUseTuple;
    auto buf = std::make_unique_for_overwrite<std::byte[]>(kCopyCall);
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.get(), kCopyCall), kUseTuple);
        if (ec) break;
        if (auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.get(), n), kUseTuple); wec) break;
    }
    std::error_code ignored;
    to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace bench
