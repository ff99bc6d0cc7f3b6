// The local service's name resolver: it knows no address for any name, so
// the service keeps the name as the destination and nothing is looked up on
// this machine.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "rewriter/request_context.hpp"

namespace hollowgate::shadowsocks {

class NullDnsResolver {
public:
    // The context unchanged and an empty address, never a failure.
    std::pair<RequestContext, std::vector<std::uint8_t>> Resolve(const RequestContext& ctx,
                                                                 std::string_view /*name*/) const {
        return {ctx, {}};
    }
};

}  // namespace hollowgate::shadowsocks
