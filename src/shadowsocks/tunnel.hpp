// The tunnel: one TCP connection to a Shadowsocks server, encrypted by the
// server line's method, with the target's address at its head.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.hpp"
#include "net/stream.hpp"
#include "shadowsocks/method.hpp"

namespace hollowgate::shadowsocks {

inline constexpr auto kTargetAddressLimit = std::chrono::seconds(60);
// Name lookup plus connection; a little over three SYN retries.
inline constexpr auto kReachLimit = std::chrono::seconds(15);

struct DialLimits {
    std::chrono::steady_clock::duration reach = kReachLimit;
    std::chrono::steady_clock::duration targetAddress = kTargetAddressLimit;
};

// Made from one server line for one request; holds no connection.
class TunnelDialer {
public:
    static net::Result<TunnelDialer> Make(std::string_view serverLine, DialLimits limits = {});
    ~TunnelDialer();
    // It holds the master key: moved, never copied.
    TunnelDialer(TunnelDialer&&) = default;
    TunnelDialer& operator=(TunnelDialer&&) = default;
    TunnelDialer(const TunnelDialer&) = delete;
    TunnelDialer& operator=(const TunnelDialer&) = delete;

    // Connects to the server and sends the target address; returns once the
    // address has been handed to the connection.  `network` is tcp, tcp4 or tcp6.
    asio::awaitable<net::Result<std::unique_ptr<net::Stream>>> Open(std::string network, std::string target) const;

    const Method& GetMethod() const { return *method_; }

private:
    TunnelDialer() = default;
    std::string serverAddress_;
    std::string host_, port_;
    const Method* method_ = nullptr;
    std::vector<std::byte> masterKey_;
    DialLimits limits_;
};

class TargetAddress;

// A connection wrapped by a method's construction.
//
// No half-close through a cipher: Shadowsocks has no in-band end of
// stream, so the only way to say "the client is done sending" would be the
// TCP FIN, and servers such as ss-server take a FIN from either side as the
// end of the whole connection, which would cut off a download still on its
// way.  CloseWrite therefore fails (Stream's default) and the relay, after
// the client's end, waits for the server's bytes within its idle limit.
// "dummy" has no cipher and passes the half-close on.
class Tunnel : public net::Stream {
public:
    explicit Tunnel(std::unique_ptr<net::Stream> conn) : conn_(std::move(conn)) {}

    // Sends the salt or IV and the target address, each address piece
    // encoded as a write of its own would be, but all in one write to the
    // server: servers that parse the address from the first bytes they
    // receive then see it whole.
    virtual asio::awaitable<net::Result<void>> WriteHead(const TargetAddress& address) = 0;

    // Closing, the addresses and the stall limit are the server connection's.
    void LimitStalledWrites(std::chrono::steady_clock::duration limit) override { conn_->LimitStalledWrites(limit); }
    void Close() override { conn_->Close(); }
    void Abort() override { conn_->Abort(); }
    net::Result<asio::ip::tcp::endpoint> LocalEndpoint() const override { return conn_->LocalEndpoint(); }
    net::Result<asio::ip::tcp::endpoint> RemoteEndpoint() const override { return conn_->RemoteEndpoint(); }

protected:
    std::unique_ptr<net::Stream> conn_;
};

// Wraps a connected socket by the method's construction.  `salt` is this
// side's salt or IV (drawn at random by the dialer; fixed in tests).
net::Result<std::unique_ptr<Tunnel>> WrapConnection(const Method& method, std::span<const std::byte> masterKey,
                                                    std::span<const std::byte> salt, std::unique_ptr<net::Stream> conn);

}  // namespace hollowgate::shadowsocks
