// The local SOCKS5 service (server side of RFC 1928): no authentication,
// one request per connection, CONNECT relayed through the dial function.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "manager/dial.hpp"
#include "net/error.hpp"
#include "net/tcp_stream.hpp"
#include "rewriter/rewriter.hpp"
#include "shadowsocks/null_dns_resolver.hpp"

namespace hollowgate::socks5 {

struct ServerConfig {
    DialFunction dial;
    shadowsocks::NullDnsResolver resolver;
    Rewriter rewriter;
    // Where the service's own lines go ("[ERR] socks: ..."); the process logger.
    std::shared_ptr<spdlog::logger> logger;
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
