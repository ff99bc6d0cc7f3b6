// Per-connection TCP settings; the only place that touches socket options.
#pragma once

#include <asio/ip/tcp.hpp>

#include "net/error.hpp"

namespace hollowgate::net {

// Nagle off; keep-alive with 15 s idle before the first probe and 15 s
// between probes.
void TuneConnection(asio::ip::tcp::socket& socket);

// A listener bound to one address.  Never SO_REUSEADDR on Windows, so no
// other program can take the port from under us.
Result<asio::ip::tcp::acceptor> Listen(const asio::any_io_executor& ex, const asio::ip::tcp::endpoint& ep);

// Raises this process's soft limit of open descriptors to its hard limit,
// so hundreds of connections never meet the usual default of 1,024.  Windows
// has no such limit for sockets: nothing to do there.
void RaiseDescriptorLimit();

}  // namespace hollowgate::net
