#include "shadowsocks/tunnel.hpp"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cctype>

#include "net/address.hpp"
#include "net/deadline.hpp"
#include "net/io.hpp"
#include "net/socket_options.hpp"
#include "net/tcp_stream.hpp"
#include "shadowsocks/aead.hpp"
#include "shadowsocks/kdf.hpp"
#include "shadowsocks/server_url.hpp"
#include "shadowsocks/target_address.hpp"

namespace hollowgate::shadowsocks {

namespace {

using asio::ip::tcp;

// The AEAD construction over a connection.  Reading and writing sides keep
// separate state, so one task may read while another writes.
class AeadTunnel final : public Tunnel {
public:
    AeadTunnel(std::unique_ptr<Stream> conn, AeadWriter writer, AeadReader reader)
        : conn_(std::move(conn)), writer_(std::move(writer)), reader_(std::move(reader)) {}

    asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
        for (;;) {
            switch (reader_.Advance()) {
                case AeadReader::Status::Ready: {
                    auto payload = reader_.Payload();
                    std::size_t n = std::min(payload.size(), buf.size());
                    std::copy_n(payload.begin(), n, buf.begin());
                    reader_.Consume(n);
                    co_return n;
                }
                case AeadReader::Status::Failed:
                    co_return Fail(reader_.LastError());
                case AeadReader::Status::NeedMore:
                    break;
            }
            auto n = co_await conn_->ReadSome(reader_.ReceiveSpace());
            if (!n) {
                if (reader_.HasPartial() && n.error().Text() == "EOF") co_return Fail(Error("unexpected EOF", n.error().Code()));
                co_return Fail(n.error());
            }
            reader_.Received(*n);
        }
    }

    asio::awaitable<Result<void>> Write(std::span<const std::byte> data) override {
        if (!saltSent_) {
            saltSent_ = true;
            auto r = co_await conn_->Write(writer_.Salt());
            if (!r) co_return r;
        }
        while (!data.empty()) {
            auto piece = data.first(std::min(data.size(), kMaxPayload));
            data = data.subspan(piece.size());
            auto r = co_await conn_->Write(writer_.SealChunk(piece));
            if (!r) co_return r;
        }
        co_return Result<void>{};
    }

    asio::awaitable<Result<void>> WriteHead(const TargetAddress& address) override {
        std::array<std::byte, kMaxSalt + 3 * (kLengthBlock + kTagSize) + 1 + 1 + 255 + 2> head;
        auto salt = writer_.Salt();
        std::size_t n = salt.size();
        std::copy(salt.begin(), salt.end(), head.begin());
        saltSent_ = true;
        for (std::size_t i = 0; i < address.PieceCount(); ++i) n += writer_.SealChunkTo(address.Piece(i), head.data() + n);
        co_return co_await conn_->Write(std::span(head).first(n));
    }

    void Close() override { conn_->Close(); }
    Result<tcp::endpoint> LocalEndpoint() const override { return conn_->LocalEndpoint(); }
    Result<tcp::endpoint> RemoteEndpoint() const override { return conn_->RemoteEndpoint(); }

private:
    std::unique_ptr<Stream> conn_;
    AeadWriter writer_;
    AeadReader reader_;
    bool saltSent_ = false;
};

// "dummy": the server connection itself, half-close included.
class ClearTunnel final : public Tunnel {
public:
    explicit ClearTunnel(std::unique_ptr<Stream> conn) : conn_(std::move(conn)) {}

    asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::byte> buf) override { return conn_->ReadSome(buf); }
    asio::awaitable<Result<void>> Write(std::span<const std::byte> data) override { return conn_->Write(data); }
    asio::awaitable<Result<void>> WriteHead(const TargetAddress& address) override { return conn_->Write(address.All()); }
    bool CanCloseWrite() const override { return conn_->CanCloseWrite(); }
    Result<void> CloseWrite() override { return conn_->CloseWrite(); }
    void Close() override { conn_->Close(); }
    Result<tcp::endpoint> LocalEndpoint() const override { return conn_->LocalEndpoint(); }
    Result<tcp::endpoint> RemoteEndpoint() const override { return conn_->RemoteEndpoint(); }

private:
    std::unique_ptr<Stream> conn_;
};

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

Result<std::unique_ptr<Tunnel>> WrapConnection(const Method& method, std::span<const std::byte> masterKey,
                                               std::span<const std::byte> salt, std::unique_ptr<Stream> conn) {
    switch (method.construction) {
        case Construction::None:
            return std::make_unique<ClearTunnel>(std::move(conn));
        case Construction::Aead: {
            auto writer = AeadWriter::Make(method, masterKey, salt);
            if (!writer) return Fail(writer.error());
            return std::make_unique<AeadTunnel>(std::move(conn), std::move(*writer), AeadReader(method, masterKey));
        }
        case Construction::Stream:
            break;
    }
    return Fail("unsupported construction for " + std::string(method.name));
}

Result<TunnelDialer> TunnelDialer::Make(std::string_view serverLine) {
    auto url = ParseServerUrl(serverLine);
    if (!url) return Fail(url.error());
    auto name = lower(url->method);
    const Method* method = FindMethod(name);
    if (method == nullptr) return Fail("unsupported encryption method: " + name);
    TunnelDialer d;
    d.serverAddress_ = url->address;
    d.host_ = url->host;
    d.port_ = url->port;
    d.method_ = method;
    if (method->construction != Construction::None) d.masterKey_ = BytesToKey(url->password, method->keyLength);
    return d;
}

asio::awaitable<Result<std::unique_ptr<Stream>>> TunnelDialer::Open(std::string network, std::string target) const {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") co_return Fail("unsupported network \"" + network + "\"");
    auto address = TargetAddress::Parse(target);
    if (!address) co_return Fail(address.error());

    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(host_, port_, kUseTuple);
    if (rec) co_return Fail(Error("lookup " + host_ + ": " + FromErrorCode(rec).Text(), rec));
    tcp::socket socket(ex);
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, kUseTuple);
    if (cec) co_return Fail(Error("connect " + serverAddress_ + ": " + FromErrorCode(cec).Text(), cec));
    TuneConnection(socket);

    std::array<std::byte, kMaxSalt> salt{};
    auto saltSpan = std::span(salt).first(method_->saltLength);
    RandomFill(saltSpan);
    auto tunnel = WrapConnection(*method_, masterKey_, saltSpan, std::make_unique<TcpStream>(std::move(socket)));
    if (!tunnel) co_return Fail(tunnel.error());

    Deadline deadline(ex, **tunnel, limit_);
    auto r = co_await (*tunnel)->WriteHead(*address);
    deadline.Lift();
    if (!r) {
        (*tunnel)->Close();
        co_return Fail(deadline.Explain(r.error()));
    }
    co_return std::unique_ptr<Stream>(std::move(*tunnel));
}

}  // namespace hollowgate::shadowsocks
