#include "socks5/server.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "net/deadline.hpp"
#include "net/io.hpp"
#include "net/relay.hpp"
#include "socks5/codec.hpp"
#include "text/escape.hpp"

namespace hollowgate::socks5 {

using DialResult = net::Result<std::unique_ptr<net::Stream>>;

// A stop ends the dials under way at once instead of leaving each to its own
// time limits (up to a minute for a silent proxy).  Each dial runs as a
// coroutine of its own bound to a cancellation signal kept here, and a stop
// emits them all: the operation the dial waits on fails as canceled.  Should
// the signal land between two of its waits, asio's own check ends the dial
// at its next co_await by throwing there; co_spawn hands that over to the
// session as a value, so nothing but the dial's own frames unwind.  The
// connection and the relay are ended by closing the client instead (the
// manager's registry), which leaves their failure lines as they were.
class DialRegistry {
public:
    using Signal = std::shared_ptr<asio::cancellation_signal>;

    // False once stopped: the dial must not start.
    bool Add(const Signal& signal) {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        signals_.push_back(signal);
        return true;
    }
    void Remove(const Signal& signal) {
        std::lock_guard lock(mutex_);
        std::erase(signals_, signal);
    }
    void StopAll() {
        std::vector<Signal> signals;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            signals = signals_;
        }
        // Each dial removes itself as it unwinds, on this same thread, so
        // the count tells when they have all ended.
        for (const auto& s : signals) s->emit(asio::cancellation_type::terminal);
    }
    std::size_t Count() {
        std::lock_guard lock(mutex_);
        return signals_.size();
    }

private:
    std::mutex mutex_;
    bool stopped_ = false;
    std::vector<Signal> signals_;
};

namespace {

// The dial's own share of its signal, which asio's cancellation state for it
// lives in, for as long as its frames do.
asio::awaitable<DialResult> Holding(DialRegistry::Signal /*signal*/, asio::awaitable<DialResult> dial) {
    co_return co_await std::move(dial);
}

// What a dial threw: asio's check of a cancelled dial throws system_error.
net::Error ThrownError(const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        if (const auto* system = dynamic_cast<const std::system_error*>(&e)) return net::FromErrorCode(system->code());
        return net::Error(std::string("dial failed: ") + e.what());
    }
}

// The dial, ended by the registry's stop wherever it waits.
asio::awaitable<DialResult> StoppableDial(std::shared_ptr<DialRegistry> dials, asio::awaitable<DialResult> dial) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    if (!dials->Add(signal)) co_return net::Fail(net::FromErrorCode(asio::error::operation_aborted));
    struct Leave {
        DialRegistry& dials;
        const DialRegistry::Signal& signal;
        ~Leave() { dials.Remove(signal); }
    } leave{*dials, signal};
    auto [thrown, dialed] = co_await asio::co_spawn(co_await asio::this_coro::executor, Holding(signal, std::move(dial)),
                                                    asio::bind_cancellation_slot(signal->slot(), net::kUseTuple));
    if (thrown) co_return net::Fail(ThrownError(thrown));
    co_return std::move(dialed);
}

// The client's handshake is read in pieces of this size.
constexpr std::size_t kReaderSize = 4096;

constexpr std::string_view kLinePrefix = "[ERR] socks: ";

// The client connection with what it sent ahead kept in a buffer, so that
// nothing the client sent right behind its request can be lost between the
// steps.  Writes, their stall limit, half-close and closing are the
// connection's.
class BufferedReader final : public net::Stream {
public:
    explicit BufferedReader(net::Stream& source) : source_(source) {}

    // Buffered bytes first; once the buffer is empty, a read at least as
    // large as the buffer goes straight to the caller's memory.
    asio::awaitable<net::Result<std::size_t>> ReadSome(std::span<std::byte> out) override {
        if (out.empty()) co_return 0;
        if (begin_ == end_) {
            if (out.size() >= kReaderSize) co_return co_await source_.ReadSome(out);
            auto n = co_await source_.ReadSome(std::span(Buffer(), kReaderSize));
            if (!n) co_return net::Fail(n.error());
            begin_ = 0;
            end_ = *n;
        }
        std::size_t n = std::min(out.size(), end_ - begin_);
        std::memcpy(out.data(), buf_.get() + begin_, n);
        begin_ += n;
        co_return n;
    }

    // The relay's ways in: what is buffered first, then straight from the
    // source.  The buffer goes once it is empty; the relay needs it no more.
    asio::awaitable<net::Result<void>> WaitReadable() override {
        if (begin_ != end_) co_return net::Result<void>{};
        buf_.reset();
        co_return co_await source_.WaitReadable();
    }
    asio::awaitable<net::Result<std::size_t>> ReadSomeInto(net::Slots slots) override {
        if (begin_ == end_) {
            buf_.reset();
            co_return co_await source_.ReadSomeInto(slots);
        }
        std::size_t n = asio::buffer_copy(slots, asio::buffer(buf_.get() + begin_, end_ - begin_));
        begin_ += n;
        co_return n;
    }

    asio::awaitable<net::Result<void>> Write(std::span<const std::byte> data) override { return source_.Write(data); }
    asio::awaitable<net::Result<void>> WriteAll(net::Pieces pieces) override { return source_.WriteAll(pieces); }
    void LimitStalledWrites(std::chrono::steady_clock::duration limit) override { source_.LimitStalledWrites(limit); }
    net::Result<void> CloseWrite() override { return source_.CloseWrite(); }
    void Close() override { source_.Close(); }
    void Abort() override { source_.Abort(); }
    net::Result<asio::ip::tcp::endpoint> LocalEndpoint() const override { return source_.LocalEndpoint(); }
    net::Result<asio::ip::tcp::endpoint> RemoteEndpoint() const override { return source_.RemoteEndpoint(); }

    // What has been received and not yet taken, for a parser to look at.
    std::span<const std::byte> Buffered() const { return {buf_.get() + begin_, end_ - begin_}; }
    void Consume(std::size_t n) { begin_ += n; }

    // Receives more behind what is buffered.
    asio::awaitable<net::Result<void>> Fill() {
        if (begin_ > 0) {
            std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        auto n = co_await source_.ReadSome(std::span(Buffer() + end_, kReaderSize - end_));
        if (!n) co_return net::Fail(n.error());
        end_ += *n;
        co_return net::Result<void>{};
    }

private:
    std::byte* Buffer() {
        if (!buf_) buf_ = std::make_unique_for_overwrite<std::byte[]>(kReaderSize);
        return buf_.get();
    }

    net::Stream& source_;
    std::unique_ptr<std::byte[]> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// One client connection from the version byte to the end of the relay.
class Session {
public:
    Session(const ServerConfig& config, std::shared_ptr<DialRegistry> dials, net::Stream& conn)
        : config_(config), dials_(std::move(dials)), conn_(conn), reader_(conn) {}

    // The line to log when the service ends with one.
    asio::awaitable<std::optional<std::string>> Run() {
        // From the first byte to a complete request.
        handshake_.emplace(co_await asio::this_coro::executor, conn_, config_.limits.handshake);
        std::array<std::byte, 1> version{};
        if (auto r = co_await net::ReadFull(reader_, version); !r) {
            co_return Line("Failed to get version byte: " + Why(r.error()).Text());
        }
        if (version[0] != std::byte{kSocksVersion}) {
            co_return Line("Unsupported SOCKS version: [" + std::to_string(std::to_integer<unsigned>(version[0])) + "]");
        }
        if (auto a = co_await Negotiate(); !a) co_return Line("Failed to authenticate: " + a.error().Text());
        auto request = co_await ReadRequest();
        if (!request) co_return std::nullopt;
        handshake_->Cancel();
        if (auto h = co_await Handle(std::move(*request)); !h) co_return Line("Failed to handle request: " + h.error().Text());
        co_return std::nullopt;
    }

private:
    static std::string Line(const std::string& text) { return std::string(kLinePrefix) + text; }

    // A failed read during the handshake, or its time limit.
    net::Error Why(const net::Error& e) const { return handshake_ ? handshake_->FailureToReport(e) : e; }

    // Method count and methods; only "no authentication" is accepted.
    asio::awaitable<net::Result<void>> Negotiate() {
        std::array<std::byte, 1> count{};
        if (auto r = co_await net::ReadFull(reader_, count); !r)
            co_return net::Fail(net::Wrap("Failed to get auth methods", Why(r.error())));
        std::array<std::byte, 255> methods{};
        auto offered = std::span(methods).first(std::to_integer<std::size_t>(count[0]));
        if (auto r = co_await net::ReadFull(reader_, offered); !r)
            co_return net::Fail(net::Wrap("Failed to get auth methods", Why(r.error())));

        if (std::ranges::find(offered, std::byte{kMethodNoAuth}) == offered.end()) {
            const std::array<std::byte, 2> none{std::byte{kSocksVersion}, std::byte{kMethodNoAcceptable}};
            // The client is turned away either way; whether it heard why does not matter.
            (void)co_await conn_.Write(none);
            co_return net::Fail("No supported authentication mechanism");
        }
        const std::array<std::byte, 2> chosen{std::byte{kSocksVersion}, std::byte{kMethodNoAuth}};
        if (auto w = co_await conn_.Write(chosen); !w) co_return net::Fail(w.error());
        co_return net::Result<void>{};
    }

    // The request; nothing when the service ends here without a line.
    asio::awaitable<std::optional<SocksRequest>> ReadRequest() {
        for (;;) {
            auto parsed = ParseRequest(reader_.Buffered());
            switch (parsed.status) {
                case net::ParseStatus::Ok: reader_.Consume(parsed.size); co_return std::move(parsed.request);
                case net::ParseStatus::Error:
                    if (parsed.unknownAddressType) { (void)co_await conn_.Write(EncodeFailureReply(kReplyAddressNotSupported).Bytes()); }
                    co_return std::nullopt;
                case net::ParseStatus::NeedMore:
                    if (auto r = co_await reader_.Fill(); !r) co_return std::nullopt;
                    break;
            }
        }
    }

    // Names, rewriting and the command; a failure here is the service's result.
    asio::awaitable<net::Result<void>> Handle(SocksRequest request) {
        RequestContext ctx;
        if (!request.destination.name.empty()) {
            auto resolved = config_.resolver(ctx, request.destination.name);
            ctx = std::move(resolved.first);
            request.destination.ip = std::move(resolved.second);
        }
        auto rewritten = config_.rewriter(ctx, request);

        switch (request.command) {
            case kCommandConnect: co_return co_await Connect(std::move(rewritten.first), rewritten.second, request.destination);
            case kCommandBind:
            case kCommandUdpAssociate: co_return co_await SendReply(EncodeFailureReply(kReplyCommandNotSupported));
            default: {
                if (auto w = co_await SendReply(EncodeFailureReply(kReplyCommandNotSupported)); !w) co_return w;
                co_return net::Fail("Unsupported command: " + std::to_string(request.command));
            }
        }
    }

    // `received` is the destination as the client named it (after the
    // resolver), which is what the log line shows.
    asio::awaitable<net::Result<void>> Connect(RequestContext ctx, SocksAddress dialTo, SocksAddress received) {
        auto dialed = co_await StoppableDial(dials_, config_.dial(std::move(ctx), "tcp", DialText(dialTo)));
        if (dialed && !*dialed) dialed = net::Fail("dial gave no connection");
        if (!dialed) {
            const net::Error& cause = dialed.error();
            if (auto w = co_await SendReply(EncodeFailureReply(ReplyCodeFor(cause.Text()))); !w) co_return w;
            co_return net::Fail(net::Error("Connect to " + DisplayText(received) + " failed: " + cause.Text(), cause.Code()));
        }
        std::unique_ptr<net::Stream> upstream = std::move(*dialed);

        // A connection that can't name its local end still carries data; the
        // client then sees the null address.
        auto local = upstream->LocalEndpoint();
        auto bound = local ? *local : asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0);
        if (auto w = co_await SendReply(EncodeReply(kReplySucceeded, bound)); !w) {
            upstream->Close();
            co_return w;
        }
        auto relayed = co_await Relay(*upstream);
        upstream->Close();
        co_return relayed;
    }

    asio::awaitable<net::Result<void>> Relay(net::Stream& upstream) {
        return net::Relay(reader_, upstream, {.idleAfterEnd = config_.limits.idleAfterEnd, .stalledWrite = config_.limits.stalledWrite});
    }

    asio::awaitable<net::Result<void>> SendReply(const Reply& reply) {
        if (auto w = co_await conn_.Write(reply.Bytes()); !w) co_return net::Fail(net::Wrap("Failed to send reply", w.error()));
        co_return net::Result<void>{};
    }

    const ServerConfig& config_;
    std::shared_ptr<DialRegistry> dials_;
    net::Stream& conn_;
    BufferedReader reader_;
    std::optional<net::Deadline> handshake_;
};

// Holds its own share of the configuration, so the Server object may go
// while connections are still served.
asio::awaitable<void> ServeConnection(std::shared_ptr<const ServerConfig> config, std::shared_ptr<DialRegistry> dials,
                                      std::shared_ptr<net::Stream> conn) {
    if (!conn) co_return;
    Session session(*config, std::move(dials), *conn);
    auto line = co_await session.Run();
    // Names and replies from peers are in it: no control character of theirs
    // reaches the log.
    if (line) config->logger->error("{}", text::EscapeControl(*line));
    conn->Close();
}

}  // namespace

net::Result<Server> Server::Make(ServerConfig config) {
    if (!config.dial) return net::Fail("no dial function");
    if (!config.resolver) return net::Fail("no name resolver");
    if (!config.rewriter) return net::Fail("no rewriter");
    if (!config.logger) return net::Fail("no logger");
    return Server(std::make_shared<const ServerConfig>(std::move(config)), std::make_shared<DialRegistry>());
}

asio::awaitable<void> Server::ServeConn(std::shared_ptr<net::Stream> conn) const {
    return ServeConnection(config_, dials_, std::move(conn));
}

void Server::StopDials() const { dials_->StopAll(); }

std::size_t Server::DialCount() const { return dials_->Count(); }

}  // namespace hollowgate::socks5
