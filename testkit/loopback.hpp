// Both ends of one loopback TCP connection, for tests and benchmarks that
// need real sockets but no server.  Header-only, for every platform.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace hollowgate::testkit {

// (Not "near" and "far": Windows' headers make those empty macros.)
struct LoopbackPair {
    asio::ip::tcp::socket dialed;
    asio::ip::tcp::socket accepted;
};

// Throws when the system refuses a loopback connection.  The accepted end
// may belong to another io_context, for peers on another thread.
inline LoopbackPair ConnectedPair(asio::io_context& io, asio::io_context* acceptedOn = nullptr) {
    asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket dialed(io);
    dialed.connect(listener.local_endpoint());
    return {std::move(dialed), listener.accept(acceptedOn != nullptr ? *acceptedOn : io)};
}

}  // namespace hollowgate::testkit
