// as_tuple under the name every Asio we build with has: 1.24 moved it out
// of experimental, and 1.30 keeps the old name only with deprecated names
// on, which we build without.
#pragma once

#include <asio/use_awaitable.hpp>
#include <asio/version.hpp>

#if ASIO_VERSION >= 102400
#include <asio/as_tuple.hpp>
#else
#include <asio/experimental/as_tuple.hpp>
#endif

namespace asio_setup {

#if ASIO_VERSION >= 102400
using asio::as_tuple;
#else
using asio::experimental::as_tuple;
#endif

// co_await op(..., kUseTuple) gives a tuple whose first element is the error code.
inline constexpr auto kUseTuple = as_tuple(asio::use_awaitable);

}  // namespace asio_setup
