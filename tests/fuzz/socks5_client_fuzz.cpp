// The SOCKS5 client reading what a remote proxy answers, over an in-memory
// tunnel.  Input: a flags byte (credentials, read piece size, failing dial),
// the destination's length and text, then every byte the proxy sends.
#include <asio/io_context.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "net/address.hpp"
#include "socks5/client.hpp"
#include "support/memory_stream.hpp"

namespace {

using namespace hollowgate;

struct Outcome {
    bool ok = false;
    std::string error;
    std::vector<std::byte> after;  // read through the tunnel after success
};

asio::awaitable<Outcome> Exchange(socks5::Client& client, std::string destination) {
    Outcome out;
    auto stream = co_await client.Connect("tcp", std::move(destination));
    if (!stream) {
        out.error = stream.error().Text();
        co_return out;
    }
    out.ok = true;
    std::array<std::byte, 512> buf{};
    for (;;) {
        auto n = co_await (*stream)->ReadSome(buf);
        if (!n) break;
        out.after.insert(out.after.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return out;
}

// Hands over the in-memory tunnel.  A coroutine of its own: g++ 12 gives a
// coroutine lambda inside an extern "C" function a symbol that clashes.
asio::awaitable<net::Result<std::unique_ptr<net::Stream>>> Dial(std::unique_ptr<test::MemoryStream>& tunnel, bool fails) {
    if (fails) co_return net::Fail("tunnel refused");
    co_return std::unique_ptr<net::Stream>(std::move(tunnel));
}

// How many reply bytes a correct exchange takes, told from the replies alone;
// nothing when the proxy's answers must fail it.
std::optional<std::size_t> ReplyLength(std::span<const std::byte> r, bool credentialsFit) {
    auto at = [&](std::size_t i) { return i < r.size() ? std::to_integer<int>(r[i]) : -1; };
    if (at(0) != 5) return std::nullopt;
    std::size_t pos = 2;
    if (at(1) == 2) {
        if (!credentialsFit || at(2) != 1 || at(3) != 0) return std::nullopt;
        pos = 4;
    } else if (at(1) != 0) {
        return std::nullopt;
    }
    if (at(pos) != 5 || at(pos + 1) != 0 || at(pos + 2) != 0) return std::nullopt;
    std::size_t length = 0;
    switch (at(pos + 3)) {
        case 1: length = 4; break;
        case 4: length = 16; break;
        case 3:
            if (at(pos + 4) < 0) return std::nullopt;
            length = 1 + static_cast<std::size_t>(at(pos + 4));
            break;
        default: return std::nullopt;
    }
    pos += 4 + length + 2;
    if (pos > r.size()) return std::nullopt;
    return pos;
}

bool DestinationFits(const std::string& destination) {
    auto hp = net::SplitHostPort(destination);
    if (!hp || !net::ParsePort(hp->port, 1)) return false;
    return net::ParseIp(hp->host) || hp->host.size() <= 255;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const auto flags = in.Byte();
    const std::string destination = fuzz::Text(in.Bytes(in.Byte()));
    const auto replies = in.Rest();

    socks5::ProxyUrl url{.scheme = "socks5", .user = "user", .password = "pass", .hasPassword = true, .host = "127.0.0.1:1080"};
    switch (flags & 3) {
        case 1: url.user.clear(); break;
        case 2: url.user.assign(255, 'u'); break;
        case 3: url.password.assign(256, 'p'); break;
    }
    const bool credentialsFit = (flags & 3) == 0 || (flags & 3) == 2;
    const bool dialFails = (flags & 0x40) != 0;

    auto tunnel = std::make_unique<test::MemoryStream>(fuzz::Vec(replies), fuzz::PieceSize((flags >> 2) & 0xF));
    auto writes = tunnel->Writes();
    auto dialer = [&tunnel, dialFails](std::string, std::string) { return Dial(tunnel, dialFails); };
    auto client = socks5::Client::Make(url, dialer);
    FUZZ_CHECK(client);

    asio::io_context io;
    auto out = fuzz::Run(io, Exchange(*client, destination));

    auto expected = dialFails || !DestinationFits(destination) ? std::nullopt : ReplyLength(replies, credentialsFit);
    FUZZ_CHECK(out.ok == expected.has_value());
    if (!out.ok) {
        FUZZ_CHECK(out.error.starts_with("socks connect tcp"));
        return 0;
    }
    // Left just after the reply: what follows is the destination's.
    FUZZ_CHECK(out.after == fuzz::Vec(replies.subspan(*expected)));
    // Greeting, the credentials only when asked for, then the request.
    const std::vector<std::byte> greeting{std::byte{5}, std::byte{2}, std::byte{0}, std::byte{2}};
    const bool asked = std::to_integer<int>(replies[1]) == 2;
    FUZZ_CHECK(writes->size() == (asked ? 3u : 2u));
    FUZZ_CHECK((*writes)[0] == greeting);
    if (asked) {
        FUZZ_CHECK((*writes)[1].size() == 3 + url.user.size() + url.password.size());
        FUZZ_CHECK(fuzz::Text((*writes)[1]).substr(2, url.user.size()) == url.user);
    }
    const auto& request = writes->back();
    FUZZ_CHECK(request.size() >= 7 && request[0] == std::byte{5} && request[1] == std::byte{1} && request[2] == std::byte{0});
    return 0;
}
