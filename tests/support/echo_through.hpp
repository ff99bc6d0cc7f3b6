// Sends data through a stream in uneven writes while reading the echo back,
// so chunk and cipher boundaries fall everywhere.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "net/stream.hpp"

namespace hollowgate::test {

// A write laid into the stream's own slots (WriteSlots and CommitSlots), in
// pieces as large as they hold.
asio::awaitable<net::Result<void>> WriteThroughSlots(net::Stream& s, std::span<const std::byte> data);

asio::awaitable<net::Result<std::vector<std::byte>>> EchoThrough(net::Stream& s, const std::vector<std::byte>& data);

// Opens a tunnel through `serverLine` to 127.0.0.1:echoPort for each size
// and checks the bytes come back intact (a gtest failure otherwise).
void ExpectTunnelEchoes(const std::string& serverLine, std::uint16_t echoPort, std::initializer_list<std::size_t> sizes);

struct ChainResult {
    std::string error;  // empty on success
    std::vector<std::byte> echoed;
};

// One request through the dial function (with its random pick among
// `servers`) to an echo server at `hostname`; `messages` collects
// "level message" lines when given.
ChainResult DialChain(const std::string& proxyText, std::vector<std::string> servers, const std::string& hostname,
                      const std::vector<std::byte>& data, std::vector<std::string>* messages = nullptr);

}  // namespace hollowgate::test
