/*
 * Checks that rewriting a SOCKS request records its destination as text under "hostname" in the
 * request context and hands the destination back unchanged. Contexts act as values: With returns a
 * new one and leaves its source as it was, so the rewriter test can share one base context between
 * rows. The null resolver must answer a name with an empty address and pass the context's entries
 * on.
 */
#include "rewriter/rewriter.hpp"

#include <gtest/gtest.h>

#include "manager/null_dns_resolver.hpp"
#include "socks5/request_context.hpp"

namespace hollowgate::rewriter {
namespace {

TEST(Rewriter, HostnameEntry) {
    struct Case {
        socks5::SocksAddress destination;
        std::string want;
    };
    // The address bytes pick the form: 4 give dotted text, 16 give bracketed IPv6, but 16 that
    // start with ten zero bytes and ff ff give the last four dotted, without brackets.
    const Case cases[] = {
        {{"example.com", {}, 443}, "example.com:443"},
        {{"example.com", {192, 0, 2, 1}, 80}, "example.com:80"},  // the name wins over an address
        {{"", {192, 0, 2, 1}, 8080}, "192.0.2.1:8080"},
        {{"", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443}, "[2001:db8::1]:443"},
        {{"", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, 80}, "192.0.2.1:80"},
        {{"", {}, 80}, ":80"},
        {{"", {127, 0, 0, 1}, 0}, "127.0.0.1:0"},
    };
    const socks5::RequestContext base = socks5::RequestContext().With("earlier", "kept");
    for (const auto& c : cases) {
        socks5::SocksRequest request{.version = 5, .command = 1, .destination = c.destination};
        auto [ctx, destination] = Rewriter().Rewrite(base, request);
        EXPECT_EQ(ctx.Get("hostname"), std::optional<std::string_view>(c.want));
        EXPECT_EQ(DestinationText(c.destination), c.want);
        EXPECT_EQ(ctx.Get("earlier"), std::optional<std::string_view>("kept"));
        // base serves every row, so an entry leaking into it would carry one row's hostname into
        // the next.
        EXPECT_FALSE(base.Get("hostname"));
        EXPECT_EQ(destination.name, c.destination.name);
        EXPECT_EQ(destination.ip, c.destination.ip);
        EXPECT_EQ(destination.port, c.destination.port);
    }
}

TEST(RequestContext, EntriesAreAddedWithoutChangingTheOriginal) {
    const socks5::RequestContext empty;
    const socks5::RequestContext one = empty.With("a", "1");
    const socks5::RequestContext two = one.With("b", "2");
    // Adding a key again replaces its value in the new context alone: again reads "3" while two,
    // its source, still reads "1".
    const socks5::RequestContext again = two.With("a", "3");
    EXPECT_FALSE(empty.Get("a"));
    EXPECT_EQ(one.Get("a"), std::optional<std::string_view>("1"));
    EXPECT_FALSE(one.Get("b"));
    EXPECT_EQ(two.Get("a"), std::optional<std::string_view>("1"));
    EXPECT_EQ(two.Get("b"), std::optional<std::string_view>("2"));
    EXPECT_EQ(again.Get("a"), std::optional<std::string_view>("3"));
    EXPECT_EQ(two.Get("a"), std::optional<std::string_view>("1"));
    EXPECT_FALSE(again.Get("c"));
}

TEST(NullDnsResolver, KeepsTheNameAndTheContext) {
    const socks5::RequestContext ctx = socks5::RequestContext().With("k", "v");
    auto [out, address] = manager::NullDnsResolver().Resolve(ctx, "example.com");
    EXPECT_TRUE(address.empty());
    EXPECT_EQ(out.Get("k"), std::optional<std::string_view>("v"));
}

}  // namespace
}  // namespace hollowgate::rewriter
