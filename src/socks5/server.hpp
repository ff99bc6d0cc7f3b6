// The local SOCKS5 service (server side of RFC 1928): no authentication,
// one request per connection, CONNECT relayed through the dial function.
#pragma once

#include <asio/awaitable.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/error.hpp"
#include "net/stream.hpp"
#include "socks5/request.hpp"
#include "socks5/request_context.hpp"

namespace hollowgate::socks5 {

// How long a peer may keep the service waiting.
struct ServiceLimits {
    // From accept to a complete request: a client on this machine has no
    // reason to be slow.
    std::chrono::steady_clock::duration handshake = std::chrono::seconds(10);
    // Once one direction of a relay has ended, the other ends after this
    // long without a byte; long enough for a slow but live answer.
    std::chrono::steady_clock::duration idleAfterEnd = std::chrono::seconds(60);
    // A relay's write that waits this long while its peer takes no byte
    // fails, and the relay with it (a destination or a client that stopped
    // reading).  A peer that takes a few bytes now and then is never cut.
    std::chrono::steady_clock::duration stalledWrite = std::chrono::seconds(60);
};

// (request context, network, address) to a connection or a failure.
using DialFunction =
    std::function<asio::awaitable<net::Result<std::unique_ptr<net::Stream>>>(RequestContext ctx, std::string network, std::string address)>;
// A destination name to its address (4 or 16 bytes); an empty address keeps
// the name as the destination.
using ResolveFunction =
    std::function<std::pair<RequestContext, std::vector<std::uint8_t>>(const RequestContext& ctx, std::string_view name)>;
// The destination to dial, and the context the dial is given.
using RewriteFunction = std::function<std::pair<RequestContext, SocksAddress>(const RequestContext& ctx, const SocksRequest& request)>;

// The steps the service is handed; it knows nothing of what is behind them.
struct ServerConfig {
    DialFunction dial;
    ResolveFunction resolver;
    RewriteFunction rewriter;
    // Where the service's own lines go ("[ERR] socks: ..."); the process logger.
    std::shared_ptr<spdlog::logger> logger;
    ServiceLimits limits{};
};

// The dials under way of one service (defined in server.cpp).
class DialRegistry;

class Server {
public:
    // Fails when the configuration lacks a step or the logger.
    static net::Result<Server> Make(ServerConfig config);

    // Serves one accepted client until the service is done with it, then
    // closes it; what went wrong has been logged by then.  The awaitable
    // keeps its own share of the configuration, so it may outlive the Server.
    // The connection's socket options are the accepter's business.
    asio::awaitable<void> ServeConn(std::shared_ptr<net::Stream> conn) const;

    // Ends every dial under way at once, wherever it waits (a lookup, a
    // connection, a peer's answer): each fails with "operation canceled",
    // and its client, if still connected, gets a failure reply.  Every dial
    // asked for afterwards fails the same way at once, so a stop is final
    // for this Server.  On the executor the connections are served on.
    void StopDials() const;
    // Dials under way; any thread.
    std::size_t DialCount() const;

private:
    Server(std::shared_ptr<const ServerConfig> config, std::shared_ptr<DialRegistry> dials)
        : config_(std::move(config)), dials_(std::move(dials)) {}
    std::shared_ptr<const ServerConfig> config_;
    std::shared_ptr<DialRegistry> dials_;
};

}  // namespace hollowgate::socks5
