/*
 * Opens the outgoing stream for a client request. MakeDialFunction packs the settings into a
 * shared constant block, and each call of the function it returns starts a Dial coroutine that
 * holds the block. Dial parses the proxy text, picks a server and builds a tunnel dialer from its
 * entry. A SOCKS5 client gets that dialer as its forward step and is then asked to connect to the
 * destination.
 */
#include "manager/dial.hpp"

#include "manager/proxy_text.hpp"
#include "manager/random.hpp"
#include "rewriter/rewriter.hpp"
#include "shadowsocks/tunnel.hpp"
#include "socks5/client.hpp"

namespace hollowgate::manager {

namespace {

struct DialValues {
    std::string proxyURL;
    std::vector<std::string> ssUrls;
    logger::MessageCallback callback;
};

// Parameters are taken by value: the coroutine's frame must own them while it is suspended, when
// the caller's copies may be gone.
asio::awaitable<net::Result<std::unique_ptr<net::Stream>>> Dial(std::shared_ptr<const DialValues> values, socks5::RequestContext ctx,
                                                                std::string network) {
    // Tells the user first, since the error is then moved into the result.
    auto report = [&](net::Error e) {
        values->callback("error", e.Text());
        return net::Fail(std::move(e));
    };
    // Parsed again for every request, so a bad text never keeps the service
    // from starting.
    auto url = generateProxyUrlFromString(values->proxyURL);
    if (!url) co_return report(net::Wrap("cant parse proxy url", url.error()));

    // Must come before the draw, as RandomIndex needs a positive count.
    if (values->ssUrls.empty()) co_return report(net::Error(std::string(kNoServerText)));
    std::size_t index = RandomIndex(values->ssUrls.size());
    values->callback("info", "picking random ss server: " + std::to_string(index));

    auto tunnelDialer = shadowsocks::TunnelDialer::Make(values->ssUrls[index]);
    if (!tunnelDialer) co_return report(net::Wrap("can't connect to the shadowsocks", tunnelDialer.error()));

    // The dialer is move-only (it holds the key); the client's forward step is a copyable function.
    auto forward = [d = std::make_shared<const shadowsocks::TunnelDialer>(std::move(*tunnelDialer))](std::string net, std::string target) {
        return d->Open(std::move(net), std::move(target));
    };
    auto client = socks5::Client::Make(*url, std::move(forward));
    if (!client) co_return report(net::Wrap("can't connect to the proxy", client.error()));

    auto hostname = ctx.Get(rewriter::kHostnameKey);
    co_return co_await client->Connect(std::move(network), std::string(hostname.value_or("")));
}

}  // namespace

socks5::DialFunction MakeDialFunction(std::string proxyURL, std::vector<std::string> ssUrls, logger::MessageCallback callback) {
    auto values = std::make_shared<const DialValues>(DialValues{std::move(proxyURL), std::move(ssUrls), std::move(callback)});
    return [values](socks5::RequestContext ctx, std::string network, const std::string& /*address*/) {
        return Dial(values, std::move(ctx), std::move(network));
    };
}

}  // namespace hollowgate::manager
