// Reaching a server: the name lookup and the connection, each within a time
// limit.  Lookups block, so they run on a small pool of threads shared by the
// whole process: a name whose server is slow to answer holds up one thread,
// not the network thread, and a flood of requests for it holds up at most
// kLookupThreads.  A lookup that outlives its limit is left to finish alone.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "net/error.hpp"

namespace hollowgate::net {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// At most this many lookups run at once in the process; the others wait for
// a free thread in the order they came, each within its own time limit.
// The threads start as they are needed and stay until the program ends.
inline constexpr std::size_t kLookupThreads = 6;

// What does the lookup; blocking, called on one of the pool's threads.
using BlockingLookup = std::function<Result<Endpoints>(const std::string& host, const std::string& port)>;

// The system's resolver: "lookup HOST: <its text>" on failure.
Result<Endpoints> SystemLookup(const std::string& host, const std::string& port);

// The addresses of host:port, or "lookup HOST: i/o timeout" once `limit`
// has passed, whether the lookup was still waiting for a thread (it is then
// never run) or running.  Runs on the caller's executor, which must be
// single-threaded.  A cancellation (the awaiting coroutine's cancellation
// slot) ends the wait at once with "lookup HOST: operation canceled".
//
// At exit the pool's idle threads are joined; a thread still inside a lookup
// (getaddrinfo cannot be interrupted) is let go to end alone, so a stuck name
// never holds up the program's exit.
asio::awaitable<Result<Endpoints>> LookupWithin(std::string host, std::string port, std::chrono::steady_clock::duration limit,
                                                BlockingLookup lookup = SystemLookup);

// A connection to the first of `endpoints` that answers, or "connect
// ADDRESS: i/o timeout" once `limit` has passed.  `address` names the server
// in failure texts.
asio::awaitable<Result<asio::ip::tcp::socket>> ConnectWithin(const Endpoints& endpoints, const std::string& address,
                                                             std::chrono::steady_clock::duration limit);

}  // namespace hollowgate::net
