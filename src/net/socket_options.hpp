// Per-connection TCP settings; the only place that touches socket options.
#pragma once

#include <asio/ip/tcp.hpp>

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

}  // namespace hollowgate::net
