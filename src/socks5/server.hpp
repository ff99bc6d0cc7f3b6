// The local SOCKS5 service (server side of RFC 1928): no authentication,
// one request per connection, CONNECT relayed through the dial function.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "manager/dial.hpp"
#include "net/error.hpp"
#include "net/tcp_stream.hpp"
#include "rewriter/rewriter.hpp"
#include "shadowsocks/null_dns_resolver.hpp"

namespace hollowgate::socks5 {

// How long a peer may keep the service waiting.
struct ServiceLimits {
    // From accept to a complete request: a client on this machine has no
    // reason to be slow.
    std::chrono::steady_clock::duration handshake = std::chrono::seconds(10);
    // Once one direction of a relay has ended, the other ends after this
    // long without a byte; long enough for a slow but live answer.
    std::chrono::steady_clock::duration idleAfterEnd = std::chrono::seconds(60);
};

struct ServerConfig {
    DialFunction dial;
    shadowsocks::NullDnsResolver resolver;
    Rewriter rewriter;
    // Where the service's own lines go ("[ERR] socks: ..."); the process logger.
    std::shared_ptr<spdlog::logger> logger;
    ServiceLimits limits{};
};

class Server {
public:
    // Fails when the configuration lacks a dial function or a logger.
    static Result<Server> Make(ServerConfig config);

    // Serves one accepted client until the service is done with it, then
    // closes it; what went wrong has been logged by then.  The awaitable
    // keeps its own share of the configuration, so it may outlive the Server.
    asio::awaitable<void> ServeConn(std::shared_ptr<TcpStream> conn) const;

private:
    explicit Server(std::shared_ptr<const ServerConfig> config) : config_(std::move(config)) {}
    std::shared_ptr<const ServerConfig> config_;
};

}  // namespace hollowgate::socks5
