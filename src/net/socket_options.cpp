#include "net/socket_options.hpp"

#include <asio/error.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/socket_base.hpp>

#if defined(_WIN32)
#include <mstcpip.h>
#include <winsock2.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#endif

namespace hollowgate::net {

namespace {
constexpr int kKeepAliveSeconds = 15;

#if !defined(_WIN32)
// The spare descriptor, or -1.  Taken whole by whoever spends it, so two
// listeners (on one thread or on several) never spend it at once.
std::atomic<int> spare{-1};
#endif
}  // namespace

void TuneConnection(asio::ip::tcp::socket& socket) {
    // Best effort: a socket that refuses an option still carries data.
    std::error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    socket.set_option(asio::socket_base::keep_alive(true), ec);
#if defined(_WIN32)
    tcp_keepalive ka{1, kKeepAliveSeconds * 1000, kKeepAliveSeconds * 1000};
    DWORD out = 0;
    WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &out, nullptr, nullptr);
#else
    int secs = kKeepAliveSeconds;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#endif
}

Result<asio::ip::tcp::acceptor> Listen(const asio::any_io_executor& ex, const asio::ip::tcp::endpoint& ep) {
    asio::ip::tcp::acceptor acceptor(ex);
    std::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (ec) return Fail(FromErrorCode(ec));
#if defined(_WIN32)
    BOOL on = TRUE;
    ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
#else
    // On POSIX this only lets a restart bind while old connections linger in
    // TIME_WAIT; a second live listener is still refused.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    acceptor.bind(ep, ec);
    if (ec) return Fail(Error(BindFailureText(ep, ec), ec));
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(FromErrorCode(ec));
    return acceptor;
}

std::string BindFailureText(const asio::ip::tcp::endpoint& ep, std::error_code ec) {
    std::string text = "listen tcp " + (ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string()) + ":" +
                       std::to_string(ep.port()) + ": bind: " + FromErrorCode(ec).Text();
#if defined(_WIN32)
    if (ec == asio::error::access_denied) {
        text +=
            " (Windows may reserve this port for Hyper-V, WSL or Docker; "
            "\"netsh interface ipv4 show excludedportrange protocol=tcp\" lists the reserved ranges)";
    }
#endif
    return text;
}

void RaiseDescriptorLimit() {
#if !defined(_WIN32)
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    // Best effort: the program works with the limit it has.
    ::setrlimit(RLIMIT_NOFILE, &limit);
#endif
}

bool OutOfDescriptors(std::error_code ec) {
    if (ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system) {
        return true;
    }
#if !defined(_WIN32)
    // Asio's own category maps no condition onto ENFILE.
    return ec.category() == asio::system_category() && ec.value() == ENFILE;
#else
    return false;
#endif
}

void KeepSpareDescriptor() {
#if !defined(_WIN32)
    if (spare.load() >= 0) return;
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    int none = -1;
    if (!spare.compare_exchange_strong(none, fd)) ::close(fd);
#endif
}

std::optional<std::size_t> TurnAwayWaiting(asio::ip::tcp::acceptor& acceptor) {
#if defined(_WIN32)
    (void)acceptor;
    return std::nullopt;
#else
    std::error_code ec;
    acceptor.non_blocking(true, ec);  // an accept below must not wait
    if (ec) return std::nullopt;
    const int fd = spare.exchange(-1);
    if (fd < 0) {
        // Spent and not taken back last time: perhaps now.
        KeepSpareDescriptor();
        return std::nullopt;
    }
    ::close(fd);
    std::size_t turned = 0;
    bool emptied = false;
    for (;;) {
        const int client = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            emptied = errno == EAGAIN || errno == EWOULDBLOCK;
            break;
        }
        // Lingering for no time makes the close a reset: the client learns
        // at once that it will not be served.
        const linger now{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        ::close(client);
        ++turned;
    }
    KeepSpareDescriptor();
    if (!emptied) return std::nullopt;
    return turned;
#endif
}

}  // namespace hollowgate::net
