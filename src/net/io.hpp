// Asio vocabulary shared by the core: awaitables that return error codes
// instead of throwing.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace hollowgate {

// co_await op(..., kUseTuple) gives a tuple whose first element is the error code.
inline constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace hollowgate
