// The local service's name resolver: it knows no address for any name, so
// the service keeps the name as the destination and nothing is looked up on
// this machine.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "socks5/request_context.hpp"
#include "socks5/server.hpp"

namespace hollowgate::manager {

class NullDnsResolver {
public:
    // The context unchanged and an empty address, never a failure.
    std::pair<socks5::RequestContext, std::vector<std::uint8_t>> Resolve(const socks5::RequestContext& ctx,
                                                                         std::string_view /*name*/) const {
        return {ctx, {}};
    }
};

// The resolver as the local service's step.
inline socks5::ResolveFunction NullDnsResolveStep() {
    return [resolver = NullDnsResolver()](const socks5::RequestContext& ctx, std::string_view name) { return resolver.Resolve(ctx, name); };
}

}  // namespace hollowgate::manager
