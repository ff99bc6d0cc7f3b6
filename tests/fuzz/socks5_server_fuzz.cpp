// The local SOCKS5 service's handshake, request and relay, fed a client's
// bytes.  The client is the test's end of an in-memory pipe (whose reads
// wait as a socket's would), so a run costs no system call; the dial
// function is fake and its upstream an in-memory stream, bare or inside an
// AEAD or stream-method tunnel (whose gulps and write slots the relay then
// uses).
// Input: a mode byte (how the dial ends, the upstream's kind and read
// piece), a byte with the client's write piece and how long it lets the
// service run between pieces, the upstream bytes' length and the bytes (or
// the dial's failure text), then everything the client sends before it ends
// its side.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "manager/null_dns_resolver.hpp"
#include "rewriter/rewriter.hpp"
#include "shadowsocks/aead.hpp"
#include "shadowsocks/kdf.hpp"
#include "shadowsocks/method.hpp"
#include "shadowsocks/stream_cipher.hpp"
#include "shadowsocks/tunnel.hpp"
#include "socks5/server.hpp"
#include "support/memory_stream.hpp"

namespace {

using namespace hollowgate;
using Bytes = std::vector<std::byte>;

// What the fake dial does in this run, and what it saw.
struct DialScript {
    int mode = 0;  // 0 fails with `text`, 1 gives no connection, else succeeds
    std::string text;
    Bytes upstream;                               // the upstream's bytes on success
    const shadowsocks::Method* tunnel = nullptr;  // the upstream's method; none: bare
    std::size_t piece = SIZE_MAX;
    int dials = 0;
    std::shared_ptr<std::vector<Bytes>> upstreamWrites;
    std::shared_ptr<const bool> upstreamWriteEnded;
};
DialScript script;
std::vector<std::string> lines;

class LineSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override { lines.emplace_back(msg.payload.data(), msg.payload.size()); }
    void flush_() override {}
};

Bytes Key(const shadowsocks::Method& method) { return shadowsocks::BytesToKey("fuzz", method.keyLength).value(); }
Bytes Salt(const shadowsocks::Method& method, std::uint8_t fill) { return Bytes(method.saltLength, std::byte{fill}); }

// What a server of the method sends for `plain`: its salt or IV, then the
// bytes sealed or encrypted.
Bytes Seal(const shadowsocks::Method& method, const Bytes& plain) {
    Bytes out = Salt(method, 0x3C);
    if (method.construction == shadowsocks::Construction::Aead) {
        auto writer = shadowsocks::AeadWriter::Make(method, Key(method), out);
        FUZZ_CHECK(writer);
        if (!plain.empty()) {
            auto chunk = writer->SealChunk(plain).value();
            out.insert(out.end(), chunk.begin(), chunk.end());
        }
        return out;
    }
    auto cipher = shadowsocks::StreamCipher::Make(method, Key(method), out, shadowsocks::StreamCipher::Direction::Encrypt);
    FUZZ_CHECK(cipher);
    Bytes body(plain.size());
    if (!plain.empty()) FUZZ_CHECK(cipher->Apply(plain, body));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The bytes a tunnel of the method sent, opened the way its server would.
Bytes Open(const shadowsocks::Method& method, const Bytes& sent) {
    if (sent.empty()) return {};
    FUZZ_CHECK(sent.size() >= method.saltLength);
    FUZZ_CHECK(std::equal(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(method.saltLength), Salt(method, 0x5A).begin()));
    Bytes out;
    if (method.construction == shadowsocks::Construction::Aead) {
        shadowsocks::AeadReader reader(method, Key(method));
        std::size_t at = 0;
        for (;;) {
            auto status = reader.Advance();
            FUZZ_CHECK(status != shadowsocks::AeadReader::Status::Failed);
            if (status == shadowsocks::AeadReader::Status::Ready) {
                auto p = reader.Payload();
                out.insert(out.end(), p.begin(), p.end());
                reader.Consume(p.size());
                continue;
            }
            if (at == sent.size()) break;
            auto space = reader.ReceiveSpace();
            auto n = std::min(space.size(), sent.size() - at);
            std::copy_n(sent.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
            reader.Received(n);
            at += n;
        }
        FUZZ_CHECK(!reader.HasPartial());
        return out;
    }
    auto iv = std::span(sent).first(method.saltLength);
    auto cipher = shadowsocks::StreamCipher::Make(method, Key(method), iv, shadowsocks::StreamCipher::Direction::Decrypt);
    FUZZ_CHECK(cipher);
    out.resize(sent.size() - iv.size());
    if (!out.empty()) FUZZ_CHECK(cipher->Apply(std::span(sent).subspan(iv.size()), out));
    return out;
}

asio::awaitable<net::Result<std::unique_ptr<net::Stream>>> FakeDial(socks5::RequestContext, std::string, std::string) {
    ++script.dials;
    if (script.mode == 0) co_return net::Fail(script.text.empty() ? "dial tcp: i/o timeout" : script.text);
    if (script.mode == 1) co_return std::unique_ptr<net::Stream>();
    if (!script.tunnel) {
        auto upstream = std::make_unique<test::MemoryStream>(script.upstream, script.piece);
        script.upstreamWrites = upstream->Writes();
        script.upstreamWriteEnded = upstream->WriteEnded();
        co_return std::unique_ptr<net::Stream>(std::move(upstream));
    }
    auto conn = std::make_unique<test::MemoryStream>(Seal(*script.tunnel, script.upstream), script.piece);
    script.upstreamWrites = conn->Writes();
    script.upstreamWriteEnded = conn->WriteEnded();
    auto tunnel = shadowsocks::WrapConnection(*script.tunnel, Key(*script.tunnel), Salt(*script.tunnel, 0x5A), std::move(conn));
    FUZZ_CHECK(tunnel);
    co_return std::unique_ptr<net::Stream>(std::move(*tunnel));
}

const socks5::Server& TheServer() {
    static const socks5::Server server = [] {
        auto logger = std::make_shared<spdlog::logger>("fuzz", std::make_shared<LineSink>());
        logger->set_level(spdlog::level::trace);
        auto made = socks5::Server::Make(
            {.dial = FakeDial, .resolver = manager::NullDnsResolveStep(), .rewriter = rewriter::RewriteStep(), .logger = logger});
        FUZZ_CHECK(made);
        return std::move(*made);
    }();
    return server;
}

// The client: sends everything in pieces, letting the service run for
// `yields` turns between them (none: pieces may run together), then ends its
// side.  What the service sends back stays in the pipe.
asio::awaitable<bool> ClientSends(test::MemoryPipe& pipe, const Bytes& bytes, std::size_t piece, int yields) {
    auto ex = co_await asio::this_coro::executor;
    for (std::size_t at = 0; at < bytes.size(); at += std::min(piece, bytes.size() - at)) {
        if (!pipe.Send(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)))) break;
        for (int i = 0; i < yields; ++i) co_await asio::post(ex, asio::use_awaitable);
    }
    pipe.EndSending();
    co_return true;
}

asio::awaitable<bool> Serve(std::shared_ptr<test::MemoryPipe> conn) {
    co_await TheServer().ServeConn(std::move(conn));
    co_return true;
}

Bytes Hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::byte>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// What the client must get back and what must reach the upstream, worked out
// from the client's bytes alone.
struct Expected {
    Bytes received;
    bool dialed = false;
    Bytes upstreamGets;  // only when the relay runs
};

std::uint8_t CodeFor(const std::string& failure) {
    if (failure.find("refused") != std::string::npos) return 5;
    if (failure.find("network is unreachable") != std::string::npos) return 3;
    return 4;
}

Expected Model(const Bytes& c) {
    Expected e;
    auto at = [&](std::size_t i) { return i < c.size() ? std::to_integer<int>(c[i]) : -1; };
    auto failure = [](std::uint8_t code) {
        Bytes r =
            Hex("0500000100000000"
                "0000");
        r[1] = std::byte{code};
        return r;
    };
    auto add = [&](const Bytes& b) { e.received.insert(e.received.end(), b.begin(), b.end()); };
    if (at(0) != 5 || at(1) < 0) return e;
    const std::size_t methodsEnd = 2 + static_cast<std::size_t>(at(1));
    if (c.size() < methodsEnd) return e;
    if (std::find(c.begin() + 2, c.begin() + static_cast<std::ptrdiff_t>(methodsEnd), std::byte{0}) ==
        c.begin() + static_cast<std::ptrdiff_t>(methodsEnd)) {
        add(Hex("05ff"));
        return e;
    }
    add(Hex("0500"));
    std::size_t p = methodsEnd;
    if (at(p) != 5 || at(p + 3) < 0) return e;
    std::size_t address = 0;
    switch (at(p + 3)) {
        case 1: address = 4; break;
        case 4: address = 16; break;
        case 3:
            if (at(p + 4) < 0) return e;
            address = 1 + static_cast<std::size_t>(at(p + 4));
            break;
        default: add(failure(8)); return e;
    }
    const std::size_t requestEnd = p + 4 + address + 2;
    if (c.size() < requestEnd) return e;
    if (at(p + 1) != 1) {
        add(failure(7));
        return e;
    }
    e.dialed = true;
    if (script.mode == 0) {
        add(failure(CodeFor(script.text.empty() ? "dial tcp: i/o timeout" : script.text)));
    } else if (script.mode == 1) {
        add(failure(4));
    } else {
        // The in-memory upstream has no address of its own: the null one.
        add(
            Hex("05000001"
                "00000000"
                "0000"));
        add(script.upstream);
        e.upstreamGets.assign(c.begin() + static_cast<std::ptrdiff_t>(requestEnd), c.end());
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const auto mode = in.Byte();
    const auto pieces = in.Byte();
    const auto upstream = in.Bytes(in.Byte());
    const Bytes client = fuzz::Vec(in.Rest());

    static const shadowsocks::Method* const kTunnels[] = {nullptr, shadowsocks::FindMethod("aes-256-gcm"),
                                                          shadowsocks::FindMethod("chacha20"), nullptr};
    script = DialScript{.mode = mode & 3,
                        .text = fuzz::Text(upstream),
                        .upstream = fuzz::Vec(upstream),
                        .tunnel = kTunnels[(mode >> 2) & 3],
                        .piece = fuzz::PieceSize(mode >> 4),
                        .dials = 0,
                        .upstreamWrites = nullptr,
                        .upstreamWriteEnded = nullptr};
    static constexpr std::size_t kClientPieces[] = {SIZE_MAX, 1, 9, 4100};
    // At most 64 pieces: each is a round through the service, and a run must stay short.
    const std::size_t clientPiece = std::max(kClientPieces[pieces & 3], client.size() / 64);
    // Turns the service gets between pieces: one lets it take each piece
    // on its own, more let a relay's two ways move in between.
    static constexpr int kYields[] = {1, 0, 2, 16};
    const int yields = kYields[(pieces >> 2) & 3];
    const auto& server = TheServer();
    (void)server;

    static asio::io_context io;
    auto conn = std::make_shared<test::MemoryPipe>(io.get_executor());

    int done = 0;
    auto count = [&](std::exception_ptr e, bool) {
        if (e) std::rethrow_exception(e);
        ++done;
    };
    asio::co_spawn(io, Serve(conn), count);
    asio::co_spawn(io, ClientSends(*conn, client, clientPiece, yields), count);
    // Runs until nothing is left to run.  The bound is this process's CPU
    // time, not the clock's: a niced fuzzer on a busy machine gets a few per
    // cent of a core, and a slow run there is not a hang.  A wait on a timer
    // is bounded by libFuzzer's -timeout.
    io.restart();
    const std::clock_t start = std::clock();
    while (!io.stopped() && std::clock() - start < 10 * CLOCKS_PER_SEC) io.run_for(std::chrono::milliseconds(100));
    if (done != 2) {
        std::fprintf(stderr, "hang: the service did not end\n");
        std::abort();
    }

    const auto expected = Model(client);
    FUZZ_CHECK(conn->Received() == expected.received);
    // The service closes every client, and no relay here fails: the client
    // sees an orderly end, never a reset.
    FUZZ_CHECK(conn->Closed());
    FUZZ_CHECK(conn->SendingEnd() == test::MemoryPipe::End::Ended);
    FUZZ_CHECK(script.dials == (expected.dialed ? 1 : 0));
    const bool relayed = expected.dialed && script.mode >= 2;
    if (relayed) {
        Bytes got;
        for (const auto& w : *script.upstreamWrites) got.insert(got.end(), w.begin(), w.end());
        FUZZ_CHECK((script.tunnel ? Open(*script.tunnel, got) : got) == expected.upstreamGets);
        // The client's end is passed on to a bare upstream; the tunnels
        // have no half-close.
        if (!script.tunnel) FUZZ_CHECK(*script.upstreamWriteEnded);
    }
    // A failed dial is logged; a relay where both sides end cleanly is not.
    if (expected.dialed) FUZZ_CHECK(lines.size() == (relayed ? 0U : 1U));
    FUZZ_CHECK(lines.size() <= 1);
    for (const auto& line : lines) FUZZ_CHECK(line.starts_with("[ERR] socks: "));
    // Nothing of this run outlives it: libFuzzer runs an input again to look
    // for leaks whenever it allocated more than it freed.
    script = DialScript{};
    lines = {};
    return 0;
}
