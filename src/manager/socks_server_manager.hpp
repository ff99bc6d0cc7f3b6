// Owns the local SOCKS5 service: its listener, the accept task and the
// registry of open client connections, so a stop can cut them all at once,
// and ends the dials under way with them (socks5::Server::StopDials).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "logger/message_callback.hpp"
#include "manager/proxy_text.hpp"
#include "net/error.hpp"
#include "net/io_runtime.hpp"
#include "net/tcp_stream.hpp"
#include "socks5/server.hpp"

namespace hollowgate::manager {

// Where the local SOCKS5 service listens; the window always uses it.
inline constexpr std::uint16_t kLocalServicePort = 8000;

class SocksServerManager {
public:
    // The port is fixed for the manager's life (8000 for the program; tests
    // run beside each other on others), and so are the service's limits.
    explicit SocksServerManager(std::uint16_t port = kLocalServicePort, socks5::ServiceLimits limits = {});
    ~SocksServerManager();
    SocksServerManager(const SocksServerManager&) = delete;
    SocksServerManager& operator=(const SocksServerManager&) = delete;

    // Listens on the loopback addresses and starts accepting.  Reports its
    // own failures to `callback`.  Not to be called while another call of
    // StartServer or StopServer runs.
    net::Result<void> StartServer(std::string proxyURL, std::string_view listText, const logger::MessageCallback& callback);
    // Closes the listener, aborts every registered client connection (its
    // client sees a reset: a cut transfer must not pass for a whole one) and
    // ends every dial under way (looking up or connecting to a Shadowsocks
    // server, or waiting for the remote proxy) at once.  Returns without
    // waiting for their coroutines to unwind; WaitForSessions does.
    net::Result<void> StopServer();
    // Until every client's session has ended, each having logged its line,
    // or `bound` has passed; true when they all have.  Any thread but the
    // network thread.
    bool WaitForSessions(std::chrono::milliseconds bound);

    static net::Result<socks5::ProxyUrl> generateProxyUrlFromString(std::string_view text) {
        return ::hollowgate::manager::generateProxyUrlFromString(text);
    }
    // Local address text followed by the remote address text.
    static std::string getConnKey(const net::TcpStream& conn);

    std::uint16_t Port() const { return port_; }
    std::size_t ConnectionCount();
    // Dials of the last start still under way.  Like StartServer, not to be
    // called while StartServer or StopServer runs.
    std::size_t DialCount() const;

private:
    // The listening sockets of one start, closed once by a stop, and the
    // service they serve, whose dials the stop ends.
    struct Listener {
        std::vector<asio::ip::tcp::acceptor> acceptors;
        std::shared_ptr<const socks5::Server> service;
        bool closed = false;
    };

    net::Result<std::shared_ptr<Listener>> Listen();
    // On the network thread: closes the last start's listener (a second
    // time is a failure) and cuts every registered connection.
    net::Result<void> CloseAll();
    asio::awaitable<net::Result<void>> Serve(std::shared_ptr<const socks5::Server> service, std::shared_ptr<Listener> listener,
                                             asio::ip::tcp::acceptor& acceptor);
    asio::awaitable<void> ConnectionTask(std::shared_ptr<const socks5::Server> service, std::shared_ptr<net::TcpStream> conn,
                                         std::string connectionKey);
    // Registers an accepted client unless its listener was closed meanwhile.
    bool RegisterConnection(const Listener& listener, const std::string& key, const std::shared_ptr<net::TcpStream>& conn);

    const std::uint16_t port_;
    const socks5::ServiceLimits limits_;
    // Only StartServer and StopServer use it, one call at a time.
    std::shared_ptr<Listener> lastListener;
    std::unordered_map<std::string, std::shared_ptr<net::TcpStream>> connections;
    std::mutex connectionsMutex;
    // Sessions not yet ended, registered or not; guarded by sessionsMutex_
    // alone, which is never held with connectionsMutex.
    std::size_t sessions_ = 0;
    std::mutex sessionsMutex_;
    std::condition_variable sessionsEnded_;
    // Last, so it goes first: the network thread ends, and the tasks it still
    // held release their sockets, before anything they point at is gone.
    net::IoRuntime io_;
};

}  // namespace hollowgate::manager
