// Sends data through a stream in uneven writes while reading the echo back,
// so chunk and cipher boundaries fall everywhere.
#pragma once

#include <asio/awaitable.hpp>

#include <vector>

#include "net/stream.hpp"

namespace hollowgate::test {

asio::awaitable<Result<std::vector<std::byte>>> EchoThrough(Stream& s, const std::vector<std::byte>& data);

}  // namespace hollowgate::test
