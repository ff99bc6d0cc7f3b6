// Reaching a server: the name lookup and the connection, each within a time
// limit.  Each lookup runs on a thread of its own, so a name whose server is
// slow to answer holds up no other lookup, and a lookup that outlives its
// limit is left to finish alone.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "net/error.hpp"

namespace hollowgate {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// What does the lookup; blocking, called on the lookup's own thread.
using BlockingLookup = std::function<Result<Endpoints>(const std::string& host, const std::string& port)>;

// The system's resolver: "lookup HOST: <its text>" on failure.
Result<Endpoints> SystemLookup(const std::string& host, const std::string& port);

// The addresses of host:port, or "lookup HOST: i/o timeout" once `limit`
// has passed.  Runs on the caller's executor, which must be single-threaded.
asio::awaitable<Result<Endpoints>> LookupWithin(std::string host, std::string port, std::chrono::steady_clock::duration limit,
                                                BlockingLookup lookup = SystemLookup);

// A connection to the first of `endpoints` that answers, or "connect
// ADDRESS: i/o timeout" once `limit` has passed.  `address` names the server
// in failure texts.
asio::awaitable<Result<asio::ip::tcp::socket>> ConnectWithin(const Endpoints& endpoints, const std::string& address,
                                                             std::chrono::steady_clock::duration limit);

}  // namespace hollowgate
