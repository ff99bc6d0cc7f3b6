// Reaching a server: the name lookup and the connection, each within a time
// limit.  Lookups block, so they run on a small pool of threads shared by the
// whole process (kLookupThreads), never on the network thread.
//
// Sharing: requests for the same host and port that overlap share one
// system lookup.  A request that comes while one is queued or running waits
// for that one instead of starting another, and every request still waiting
// when it ends gets its answer.  Each keeps its own time limit and
// cancellation: one that gives up stops waiting by itself, and the lookup
// goes on for the others (a queued one leaves the queue once nobody waits
// for it).
// Nothing is kept once the lookup ends: the next request looks the name up
// anew.
//
// Fair share: no host runs more than kLookupThreadsPerName lookups at once;
// with sharing it has more than one only through different ports.  The
// threads pass over a queued lookup of a host that holds its share for the
// next one of another host, so a name whose DNS never answers leaves the rest
// of the pool to the others.  A lookup that outlives every limit is left to
// finish alone.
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
// a free thread in the order they came (but for those passed over), each
// within its own time limit.  The threads start as they are needed and stay
// until the program ends.
inline constexpr std::size_t kLookupThreads = 6;
// A host's fair share of those threads: its further lookups wait while
// those of other hosts run.
inline constexpr std::size_t kLookupThreadsPerName = 2;

// What does the lookup; blocking, called on one of the pool's threads.  A
// shared lookup runs the first request's: one process uses one per name.
using BlockingLookup = std::function<Result<Endpoints>(const std::string& host, const std::string& port)>;

// The system's resolver: "lookup HOST: <its text>" on failure.
Result<Endpoints> SystemLookup(const std::string& host, const std::string& port);

// The addresses of host:port, or "lookup HOST: i/o timeout" once `limit`
// has passed, whether the lookup was still waiting for a thread (it is then
// never run, unless another request still waits for it) or running.  A
// request that finds the same host and port queued or running joins that
// lookup.  Runs on the caller's executor, which must be single-threaded.  A
// cancellation (the awaiting coroutine's cancellation slot) ends this
// request's wait at once with "lookup HOST: operation canceled".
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
