// Asio vocabulary shared by the core: awaitables that return error codes
// instead of throwing.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "asio_setup/as_tuple.hpp"

namespace hollowgate::net {

// co_await op(..., kUseTuple) gives a tuple whose first element is the error code.
using asio_setup::kUseTuple;

}  // namespace hollowgate::net
