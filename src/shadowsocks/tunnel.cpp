#include "shadowsocks/tunnel.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "net/address.hpp"
#include "net/deadline.hpp"
#include "net/gulp_buffer.hpp"
#include "net/io.hpp"
#include "net/reach.hpp"
#include "net/socket_options.hpp"
#include "net/tcp_stream.hpp"
#include "shadowsocks/aead.hpp"
#include "shadowsocks/kdf.hpp"
#include "shadowsocks/server_url.hpp"
#include "shadowsocks/stream_cipher.hpp"
#include "shadowsocks/target_address.hpp"

namespace hollowgate::shadowsocks {

namespace {

using asio::ip::tcp;

// The AEAD construction over a connection.  Reading and writing sides keep
// separate state, so one task may read while another writes.
class AeadTunnel final : public Tunnel, public net::GulpSource, public net::SlotSink {
public:
    AeadTunnel(std::unique_ptr<net::Stream> conn, AeadWriter writer, AeadReader reader)
        : Tunnel(std::move(conn)), writer_(std::move(writer)), reader_(std::move(reader)) {}

    asio::awaitable<net::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
        if (auto r = co_await NextChunk(); !r) co_return net::Fail(r.error());
        auto payload = reader_.Payload();
        std::size_t n = std::min(payload.size(), buf.size());
        std::copy_n(payload.begin(), n, buf.begin());
        reader_.Consume(n);
        co_return n;
    }

    // Every chunk that is whole in the reader's buffer, opened where it lies;
    // a chunk whose tag fails is not among them, and the next read fails.
    asio::awaitable<net::Result<net::Pieces>> ReadGulp() override {
        if (auto r = co_await NextChunk(); !r) co_return net::Fail(r.error());
        std::size_t count = 0;
        while (count < pieces_.size() && reader_.Advance() == AeadReader::Status::Ready) {
            auto payload = reader_.Payload();
            pieces_[count++] = asio::const_buffer(payload.data(), payload.size());
            reader_.Consume(payload.size());
        }
        co_return net::Pieces(pieces_.data(), count);
    }

    asio::awaitable<net::Result<void>> Write(std::span<const std::byte> data) override {
        if (auto r = co_await SendSalt(); !r) co_return r;
        while (!data.empty()) {
            auto piece = data.first(std::min(data.size(), kMaxPayload));
            data = data.subspan(piece.size());
            auto r = co_await SendSealed([&] { return writer_.SealChunk(piece); }, piece.size());
            if (!r) co_return r;
        }
        co_return net::Result<void>{};
    }

    // A scatter read lays the caller's bytes into the payload room of many
    // chunks at once; they are sealed there and sent in one write.
    net::Slots WriteSlots() override {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            auto slot = writer_.Slot(i);
            slots_[i] = asio::mutable_buffer(slot.data(), slot.size());
        }
        return slots_;
    }
    asio::awaitable<net::Result<void>> CommitSlots(std::size_t n) override {
        co_return co_await SendSealed([&] { return writer_.SealSlots(n); }, n);
    }

    asio::awaitable<net::Result<void>> WriteHead(const TargetAddress& address) override {
        std::array<std::byte, kMaxSalt + 3 * (kLengthBlock + kTagSize) + 1 + 1 + 255 + 2> head;
        auto salt = writer_.Salt();
        std::size_t n = salt.size();
        std::copy(salt.begin(), salt.end(), head.begin());
        saltSent_ = true;
        for (std::size_t i = 0; i < address.PieceCount(); ++i) {
            auto sealed = writer_.SealChunkTo(address.Piece(i), std::span(head).subspan(n));
            if (!sealed) co_return net::Fail(sealed.error());
            n += *sealed;
        }
        writer_.ReleaseWhileIdle();
        co_return co_await conn_->Write(std::span(head).first(n));
    }

private:
    // Until an opened chunk has bytes left to hand out.  While nothing of a
    // chunk has come, the reader holds no buffer: it waits for the server
    // first.
    asio::awaitable<net::Result<void>> NextChunk() {
        for (;;) {
            switch (reader_.Advance()) {
                case AeadReader::Status::Ready: co_return net::Result<void>{};
                case AeadReader::Status::Failed: co_return net::Fail(reader_.LastError());
                case AeadReader::Status::NeedMore: break;
            }
            if (!reader_.HasUnopened()) {
                reader_.ReleaseIfDrained();
                if (auto w = co_await conn_->WaitReadable(); !w) co_return EndOfRead(w.error());
            }
            auto space = reader_.ReceiveSpace();
            auto n = co_await conn_->ReadSome(space);
            if (!n) co_return EndOfRead(n.error());
            reader_.Received(*n);
        }
    }

    std::unexpected<net::Error> EndOfRead(const net::Error& e) const {
        if (reader_.HasPartial() && net::IsCleanEnd(e)) return net::Fail(net::UnexpectedEof());
        return net::Fail(e);
    }

    // Seals n bytes by `seal` and sends them in one write; the writer's
    // buffer goes back to the pool after, whatever happened.
    template <typename Seal>
    asio::awaitable<net::Result<void>> SendSealed(Seal seal, std::size_t n) {
        net::Result<void> r = co_await SendSalt();
        if (r && n > 0) {
            auto sealed = seal();
            if (sealed) {
                r = co_await conn_->Write(*sealed);
            } else {
                r = net::Fail(sealed.error());
            }
        }
        writer_.ReleaseWhileIdle();
        co_return r;
    }

    asio::awaitable<net::Result<void>> SendSalt() {
        if (saltSent_) co_return net::Result<void>{};
        saltSent_ = true;
        co_return co_await conn_->Write(writer_.Salt());
    }

    AeadWriter writer_;
    AeadReader reader_;
    bool saltSent_ = false;
    std::array<asio::const_buffer, kChunksPerGulp> pieces_;
    std::array<asio::mutable_buffer, kChunksPerGulp> slots_;
};

// The stream construction: the IV at the head of each direction, then the
// bytes run through that direction's cipher, nothing added.  Reading and
// writing sides keep separate state, so one task may read while another
// writes.
class StreamTunnel final : public Tunnel, public net::SlotSink {
    static constexpr const char* kCipherFailed = "cipher: stream cipher failed";

public:
    // Encrypted bytes wait here on their way out, in a buffer lent for the
    // write: each write of the relay goes to the server as one write of the
    // same length; only a larger write is sent in pieces of this size.
    static constexpr std::size_t kWriteBuffer = net::kGulpSize;

    ~StreamTunnel() override { OPENSSL_cleanse(masterKey_.data(), masterKey_.size()); }

    StreamTunnel(std::unique_ptr<net::Stream> conn, const Method& method, std::span<const std::byte> masterKey,
                 std::span<const std::byte> iv, StreamCipher encryptor)
        : Tunnel(std::move(conn)), method_(method), encryptor_(std::move(encryptor)) {
        std::copy(masterKey.begin(), masterKey.end(), masterKey_.begin());
        std::copy(iv.begin(), iv.end(), iv_.begin());
    }

    asio::awaitable<net::Result<void>> WaitReadable() override { return conn_->WaitReadable(); }

    asio::awaitable<net::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
        if (!decryptorReady_) {
            // A failure inside the IV leaves this side out of step for good.
            if (readFailure_) co_return net::Fail(*readFailure_);
            auto iv = std::span(peerIv_).first(method_.saltLength);
            auto r = co_await net::ReadFull(*conn_, iv);
            if (!r) {
                readFailure_ = r.error();
                co_return net::Fail(r.error());
            }
            auto cipher = StreamCipher::Make(method_, std::span(masterKey_).first(method_.keyLength), iv, StreamCipher::Direction::Decrypt);
            if (!cipher) {
                readFailure_ = cipher.error();
                co_return net::Fail(cipher.error());
            }
            decryptor_ = std::move(*cipher);
            decryptorReady_ = true;
        }
        // Straight into the caller's memory, decrypted there.
        auto n = co_await conn_->ReadSome(buf);
        if (!n) co_return n;
        if (!decryptor_.Apply(buf.first(*n), buf)) co_return net::Fail(kCipherFailed);
        co_return n;
    }

    asio::awaitable<net::Result<void>> Write(std::span<const std::byte> data) override {
        net::Result<void> r = co_await SendIv();
        while (r && !data.empty()) {
            auto piece = data.first(std::min(data.size(), kWriteBuffer));
            data = data.subspan(piece.size());
            r = co_await SendEncrypted(piece);
        }
        buffer_.Release();
        co_return r;
    }

    // One slot, the write buffer: what the relay read is encrypted where it
    // lies, one cipher call and one write for all of it.
    net::Slots WriteSlots() override {
        slot_[0] = asio::mutable_buffer(Buffer(), kWriteBuffer);
        return slot_;
    }
    asio::awaitable<net::Result<void>> CommitSlots(std::size_t n) override {
        net::Result<void> r = co_await SendIv();
        if (r && n > 0) r = co_await SendEncrypted({Buffer(), n});
        buffer_.Release();
        co_return r;
    }

    asio::awaitable<net::Result<void>> WriteHead(const TargetAddress& address) override {
        std::array<std::byte, kMaxStreamIv + 1 + 1 + 255 + 2> head;
        std::size_t n = method_.saltLength;
        std::copy_n(iv_.begin(), n, head.begin());
        ivSent_ = true;
        for (std::size_t i = 0; i < address.PieceCount(); ++i) {
            auto piece = address.Piece(i);
            if (!encryptor_.Apply(piece, std::span(head).subspan(n))) co_return net::Fail(kCipherFailed);
            n += piece.size();
        }
        co_return co_await conn_->Write(std::span(head).first(n));
    }

private:
    std::byte* Buffer() { return buffer_.TakeIfNeeded(); }

    // Encrypts `data` into the write buffer (where it may already lie) and
    // sends it.
    asio::awaitable<net::Result<void>> SendEncrypted(std::span<const std::byte> data) {
        if (!encryptor_.Apply(data, {Buffer(), kWriteBuffer})) co_return net::Fail(kCipherFailed);
        co_return co_await conn_->Write({Buffer(), data.size()});
    }

    asio::awaitable<net::Result<void>> SendIv() {
        if (ivSent_) co_return net::Result<void>{};
        ivSent_ = true;
        co_return co_await conn_->Write(std::span(iv_).first(method_.saltLength));
    }

    const Method& method_;
    std::array<std::byte, kMaxStreamKey> masterKey_{};  // for the reading side's cipher
    // Writing side.
    std::array<std::byte, kMaxStreamIv> iv_{};
    StreamCipher encryptor_;
    bool ivSent_ = false;
    net::GulpBuffer buffer_;
    std::array<asio::mutable_buffer, 1> slot_;
    // Reading side.
    std::array<std::byte, kMaxStreamIv> peerIv_{};
    StreamCipher decryptor_;
    bool decryptorReady_ = false;
    std::optional<net::Error> readFailure_;
};

// "dummy": the server connection itself, half-close included.
class ClearTunnel final : public Tunnel {
public:
    explicit ClearTunnel(std::unique_ptr<net::Stream> conn) : Tunnel(std::move(conn)) {}

    asio::awaitable<net::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override { return conn_->ReadSome(buf); }
    asio::awaitable<net::Result<void>> Write(std::span<const std::byte> data) override { return conn_->Write(data); }
    asio::awaitable<net::Result<void>> WriteHead(const TargetAddress& address) override { return conn_->Write(address.All()); }
    asio::awaitable<net::Result<void>> WaitReadable() override { return conn_->WaitReadable(); }
    asio::awaitable<net::Result<std::size_t>> ReadSomeInto(net::Slots slots) override { return conn_->ReadSomeInto(slots); }
    asio::awaitable<net::Result<void>> WriteAll(net::Pieces pieces) override { return conn_->WriteAll(pieces); }
    net::Result<void> CloseWrite() override { return conn_->CloseWrite(); }
};

std::string Lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

net::Result<std::unique_ptr<Tunnel>> WrapConnection(const Method& method, std::span<const std::byte> masterKey,
                                                    std::span<const std::byte> salt, std::unique_ptr<net::Stream> conn) {
    switch (method.construction) {
        case Construction::None: return std::make_unique<ClearTunnel>(std::move(conn));
        case Construction::Aead: {
            auto writer = AeadWriter::Make(method, masterKey, salt);
            if (!writer) return net::Fail(writer.error());
            return std::make_unique<AeadTunnel>(std::move(conn), std::move(*writer), AeadReader(method, masterKey));
        }
        case Construction::Stream: {
            auto encryptor = StreamCipher::Make(method, masterKey, salt, StreamCipher::Direction::Encrypt);
            if (!encryptor) return net::Fail(encryptor.error());
            return std::make_unique<StreamTunnel>(std::move(conn), method, masterKey, salt, std::move(*encryptor));
        }
    }
    return net::Fail("unsupported construction for " + std::string(method.name));
}

TunnelDialer::~TunnelDialer() { OPENSSL_cleanse(masterKey_.data(), masterKey_.size()); }

net::Result<TunnelDialer> TunnelDialer::Make(std::string_view serverLine, DialLimits limits) {
    auto url = ParseServerUrl(serverLine);
    if (!url) return net::Fail(url.error());
    auto name = Lower(url->method);
    const Method* method = FindMethod(name);
    if (method == nullptr) return net::Fail("unsupported encryption method: " + name);
    TunnelDialer d;
    d.limits_ = limits;
    d.serverAddress_ = url->address;
    d.host_ = url->host;
    d.port_ = url->port;
    d.method_ = method;
    if (method->construction != Construction::None) {
        auto key = BytesToKey(url->password, method->keyLength);
        if (!key) return net::Fail(key.error());
        d.masterKey_ = std::move(*key);
    }
    return d;
}

asio::awaitable<net::Result<std::unique_ptr<net::Stream>>> TunnelDialer::Open(std::string network, std::string target) const {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") co_return net::Fail("unsupported network \"" + network + "\"");
    auto address = TargetAddress::Parse(target);
    if (!address) co_return net::Fail(address.error());

    auto ex = co_await asio::this_coro::executor;
    const auto reachBy = std::chrono::steady_clock::now() + limits_.reach;
    net::Endpoints endpoints;
    auto ip = net::ParseIp(host_);
    auto port = net::ParsePort(port_);
    if (ip && port) {
        // An address needs no lookup.
        endpoints.emplace_back(*ip, *port);
    } else {
        auto found = co_await net::LookupWithin(host_, port_, limits_.reach);
        if (!found) co_return net::Fail(found.error());
        endpoints = std::move(*found);
    }
    // The lookup and the connection share one limit: a slow lookup leaves
    // the connection the rest.
    auto connected = co_await net::ConnectWithin(endpoints, serverAddress_, reachBy - std::chrono::steady_clock::now());
    if (!connected) co_return net::Fail(connected.error());
    tcp::socket socket = std::move(*connected);
    net::TuneConnection(socket);

    std::array<std::byte, kMaxSalt> salt{};
    auto saltSpan = std::span(salt).first(method_->saltLength);
    RandomFill(saltSpan);
    auto tunnel = WrapConnection(*method_, masterKey_, saltSpan, std::make_unique<net::TcpStream>(std::move(socket)));
    if (!tunnel) co_return net::Fail(tunnel.error());

    net::Deadline deadline(ex, **tunnel, limits_.targetAddress);
    auto r = co_await (*tunnel)->WriteHead(*address);
    deadline.Cancel();
    if (!r) {
        (*tunnel)->Close();
        co_return net::Fail(deadline.FailureToReport(r.error()));
    }
    co_return std::unique_ptr<net::Stream>(std::move(*tunnel));
}

}  // namespace hollowgate::shadowsocks
