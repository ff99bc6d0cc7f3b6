// Per-connection TCP settings; the only place that touches socket options.
#pragma once

#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>

#include "net/error.hpp"

namespace hollowgate::net {

// Nagle off; keep-alive with 15 s idle before the first probe and 15 s
// between probes.
void TuneConnection(asio::ip::tcp::socket& socket);

// A listener bound to one address.  Never SO_REUSEADDR on Windows, so no
// other program can take the port from under us.
Result<asio::ip::tcp::acceptor> Listen(const asio::any_io_executor& ex, const asio::ip::tcp::endpoint& ep);

// Why binding `ep` failed: "listen tcp ADDRESS:PORT: bind: " and the cause.
// On Windows a port in a range the system reserves (Hyper-V, WSL, Docker)
// fails as "permission denied", which alone tells the user nothing: the text
// then says where to look.
std::string BindFailureText(const asio::ip::tcp::endpoint& ep, std::error_code ec);

// Raises this process's soft limit of open descriptors to its hard limit,
// so hundreds of connections never meet the usual default of 1,024.  Windows
// has no such limit for sockets: nothing to do there.
void RaiseDescriptorLimit();

// Whether a failed accept means the process or the system has no
// descriptor left for the connection.
bool OutOfDescriptors(std::error_code ec);

// One descriptor the process keeps in reserve, so that when it has run out
// a listener can still take the clients waiting in its queue and turn them
// away, instead of leaving them there until descriptors come free.  Opened
// once per process (on POSIX; nothing on Windows); safe to call again.
void KeepSpareDescriptor();

// After an accept failed for want of descriptors: spends the spare
// descriptor on accepting each client waiting on `acceptor` and resetting it
// at once, and takes the spare back.  Returns how many were turned away once
// the queue is empty; nullopt when it could not empty it (no spare to
// spend, someone else took the freed descriptor, or Windows, which keeps no
// spare), in which case the caller backs off as before.  On the acceptor's
// executor, with no accept of its own pending.
std::optional<std::size_t> TurnAwayWaiting(asio::ip::tcp::acceptor& acceptor);

}  // namespace hollowgate::net
