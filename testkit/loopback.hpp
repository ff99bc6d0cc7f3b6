// Both ends of one loopback TCP connection, for tests and benchmarks that
// need real sockets but no server.  Header-only, for every platform.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace hollowgate::testkit {

struct LoopbackPair {
    asio::ip::tcp::socket near;
    asio::ip::tcp::socket far;
};

// Throws when the system refuses a loopback connection.
inline LoopbackPair ConnectedPair(asio::io_context& io) {
    asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket near(io);
    near.connect(listener.local_endpoint());
    return {std::move(near), listener.accept()};
}

}  // namespace hollowgate::testkit
