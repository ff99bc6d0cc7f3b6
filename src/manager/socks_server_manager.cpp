#include "manager/socks_server_manager.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>

#include "logger/process_logger.hpp"
#include "manager/dial.hpp"
#include "manager/null_dns_resolver.hpp"
#include "net/address.hpp"
#include "net/io.hpp"
#include "net/socket_options.hpp"
#include "rewriter/rewriter.hpp"
#include "shadowsocks/server_list.hpp"

namespace hollowgate::manager {

using asio::ip::tcp;

SocksServerManager::SocksServerManager(std::uint16_t port, socks5::ServiceLimits limits) : port_(port), limits_(limits) {}

namespace {

// How long the end of the program waits for the cut sessions to unwind, so
// that their upstream connections are aborted too rather than closed in
// order as the network thread goes; they need milliseconds.
constexpr auto kUnwindAtExit = std::chrono::seconds(2);

}  // namespace

SocksServerManager::~SocksServerManager() {
    // Sockets belong to the network thread: let go of them there, silently.
    io_.Call([this] { (void)CloseAll(); });
    (void)WaitForSessions(kUnwindAtExit);
    io_.Call([this] { lastListener.reset(); });
}

std::string SocksServerManager::getConnKey(const net::TcpStream& conn) {
    auto local = conn.LocalEndpoint();
    auto remote = conn.RemoteEndpoint();
    return (local ? net::EndpointText(*local) : std::string()) + (remote ? net::EndpointText(*remote) : std::string());
}

std::size_t SocksServerManager::ConnectionCount() {
    std::lock_guard lock(connectionsMutex);
    return connections.size();
}

bool SocksServerManager::WaitForSessions(std::chrono::milliseconds bound) {
    std::unique_lock lock(sessionsMutex_);
    return sessionsEnded_.wait_for(lock, bound, [this] { return sessions_ == 0; });
}

std::size_t SocksServerManager::DialCount() const { return lastListener ? lastListener->service->DialCount() : 0; }

net::Result<std::shared_ptr<SocksServerManager::Listener>> SocksServerManager::Listen() {
    // Loopback only: the service asks for no password, so it must not be
    // reachable from the network.
    auto listener = std::make_shared<Listener>();
    auto v4 = net::Listen(io_.Executor(), tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    if (!v4) return net::Fail(v4.error());
    listener->acceptors.push_back(std::move(*v4));
    auto v6 = net::Listen(io_.Executor(), tcp::endpoint(asio::ip::address_v6::loopback(), port_));
    if (v6) {
        listener->acceptors.push_back(std::move(*v6));
    } else if (v6.error().Code() != std::errc::address_not_available && v6.error().Code() != std::errc::address_family_not_supported) {
        // A system without IPv6 is fine; someone else on [::1]:port is not.
        return net::Fail(v6.error());
    }
    return listener;
}

net::Result<void> SocksServerManager::StartServer(std::string proxyURL, std::string_view listText,
                                                  const logger::MessageCallback& callback) {
    auto ssUrls = shadowsocks::FilterServerLines(listText);
    socks5::ServerConfig config{
        .dial = MakeDialFunction(std::move(proxyURL), std::move(ssUrls), callback),
        .resolver = NullDnsResolveStep(),
        .rewriter = rewriter::RewriteStep(),
        .logger = logger::ProcessLogger(),
        .limits = limits_,
    };
    auto server = socks5::Server::Make(std::move(config));
    if (!server) {
        callback("error", net::Wrap("cant start socks5 server", server.error()).Text());
        return net::Fail(server.error());
    }
    auto service = std::make_shared<const socks5::Server>(std::move(*server));

    auto listener = io_.Call([this] { return Listen(); });
    if (!listener) {
        callback("error", net::Wrap("cant listen", listener.error()).Text());
        return net::Fail(listener.error());
    }
    lastListener = *listener;
    lastListener->service = service;
    for (auto& acceptor : lastListener->acceptors) {
        asio::co_spawn(io_.Executor(), Serve(service, lastListener, acceptor), asio::detached);
    }
    return {};
}

net::Result<void> SocksServerManager::StopServer() {
    if (!lastListener) return {};
    return io_.Call([this] { return CloseAll(); });
}

net::Result<void> SocksServerManager::CloseAll() {
    net::Result<void> closed;
    if (lastListener && lastListener->closed) {
        closed = net::Fail("close tcp " + std::to_string(port_) + ": use of closed listener");
    } else if (lastListener) {
        // Its accept tasks then end instead of retrying.
        lastListener->closed = true;
        for (auto& a : lastListener->acceptors) {
            std::error_code ec;
            a.close(ec);
            if (ec && closed) closed = net::Fail(net::FromErrorCode(ec));
        }
        // Their clients are cut below; a dial would otherwise go on until
        // its own limit, holding its sockets.
        if (lastListener->service) lastListener->service->StopDials();
    }
    std::unordered_map<std::string, std::shared_ptr<net::TcpStream>> cut;
    {
        std::lock_guard lock(connectionsMutex);
        cut.swap(connections);
    }
    // A reset, not an orderly end: a client reading to the end must not
    // take what it got so far for the whole.  Pending reads and writes fail
    // now; their tasks unwind (aborting the upstream side too) and find
    // their entries gone.
    for (auto& [key, conn] : cut) conn->Abort();
    return closed;
}

bool SocksServerManager::RegisterConnection(const Listener& listener, const std::string& key, const std::shared_ptr<net::TcpStream>& conn) {
    std::lock_guard lock(connectionsMutex);
    // Accepted just before the stop but not swept by it: it goes too.
    if (listener.closed) return false;
    connections[key] = conn;
    return true;
}

asio::awaitable<net::Result<void>> SocksServerManager::Serve(std::shared_ptr<const socks5::Server> service,
                                                             std::shared_ptr<Listener> listener, tcp::acceptor& acceptor) {
    // Failures to accept come in bursts (out of descriptors while many
    // clients are connected): one line for each, a burst ending once a
    // minute has passed without a failure.
    constexpr auto kBurstEnds = std::chrono::minutes(1);
    auto ex = co_await asio::this_coro::executor;
    auto pause = std::chrono::milliseconds(5);
    std::optional<std::chrono::steady_clock::time_point> lastFailure;
    net::KeepSpareDescriptor();
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(net::kUseTuple);
        if (ec) {
            if (listener->closed) co_return net::Fail(net::FromErrorCode(ec));
            // Out of descriptors, the clients waiting in the queue are
            // turned away at once rather than left there until some come
            // free, which may be minutes; the queue empty, the next accept
            // waits for the next client.  Otherwise, or without a spare
            // descriptor, back off and keep serving rather than go deaf
            // while the user sees "started".
            std::optional<std::size_t> turnedAway;
            if (net::OutOfDescriptors(ec)) turnedAway = net::TurnAwayWaiting(acceptor);
            const auto now = std::chrono::steady_clock::now();
            if (!lastFailure || now - *lastFailure >= kBurstEnds) {
                logger::ProcessLogger()->error("[ERR] socks: accept failed, {}: {}", turnedAway ? "turning clients away" : "retrying",
                                               net::FromErrorCode(ec).Text());
            }
            lastFailure = now;
            if (turnedAway) continue;
            asio::steady_timer timer(ex, pause);
            co_await timer.async_wait(net::kUseTuple);
            pause = std::min(pause * 2, std::chrono::milliseconds(1000));
            continue;
        }
        pause = std::chrono::milliseconds(5);
        // Taken back here if a burst left it spent.
        net::KeepSpareDescriptor();
        net::TuneConnection(socket);
        auto conn = std::make_shared<net::TcpStream>(std::move(socket));
        auto key = getConnKey(*conn);
        if (!RegisterConnection(*listener, key, conn)) {
            conn->Abort();
            continue;
        }
        {
            std::lock_guard lock(sessionsMutex_);
            ++sessions_;
        }
        asio::co_spawn(ex, ConnectionTask(service, std::move(conn), std::move(key)), asio::detached);
    }
}

asio::awaitable<void> SocksServerManager::ConnectionTask(std::shared_ptr<const socks5::Server> service,
                                                         std::shared_ptr<net::TcpStream> conn, std::string connectionKey) {
    // Also when the frame is destroyed unfinished, as the network thread ends.
    struct Ended {
        SocksServerManager& manager;
        ~Ended() {
            std::lock_guard lock(manager.sessionsMutex_);
            if (--manager.sessions_ == 0) manager.sessionsEnded_.notify_all();
        }
    } ended{*this};
    co_await service->ServeConn(conn);
    std::lock_guard lock(connectionsMutex);
    // A stop may have swept it already, and a later client may have its key.
    auto it = connections.find(connectionKey);
    if (it != connections.end() && it->second == conn) connections.erase(it);
}

}  // namespace hollowgate::manager
