// SOCKS5 client side (RFC 1928 with the user name and password of RFC 1929),
// reaching its proxy through a forward dialer rather than a socket of its own.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/error.hpp"
#include "net/stream.hpp"
#include "socks5/codec.hpp"
#include "socks5/proxy_url.hpp"

namespace hollowgate::socks5 {

// Opens a stream to target (host:port) over network.
using ForwardDialer = std::function<asio::awaitable<net::Result<std::unique_ptr<net::Stream>>>(std::string network, std::string target)>;

// Where the tunnel leads, from a proxy URL's host text: the port is what
// follows the last colon when that is digits or nothing, else the whole text
// is the host; brackets around the host are dropped, an empty port is 1080,
// and a host holding a colon is bracketed again.
std::string ProxyAddress(std::string_view hostText);

class Client {
public:
    static net::Result<Client> Make(const ProxyUrl& url, ForwardDialer dialer,
                                    std::chrono::steady_clock::duration limit = std::chrono::seconds(60));

    // Opens a tunnel to the proxy, authenticates and asks for a CONNECT to
    // destination (host:port).  On success the tunnel is returned positioned
    // after the proxy's reply; on failure it has been closed.  The exchange
    // from the greeting to the reply must end within the limit, else it fails
    // with "i/o timeout".  The client must outlive the call.
    asio::awaitable<net::Result<std::unique_ptr<net::Stream>>> Connect(std::string network, std::string destination);

private:
    Client() = default;

    std::string proxyAddress_;
    std::string user_;
    std::string password_;
    ForwardDialer dialer_;
    std::chrono::steady_clock::duration limit_{};
};

}  // namespace hollowgate::socks5
