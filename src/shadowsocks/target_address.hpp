// The target address at the head of a tunnel, in the SOCKS5 address form.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "net/error.hpp"
#include "net/socks_address.hpp"

namespace hollowgate::shadowsocks {

// Encoded as the separate writes that go to the server: type (with the
// length byte for a name), address, port; two writes for an empty host.
class TargetAddress {
public:
    static net::Result<TargetAddress> Parse(std::string_view target);

    std::size_t PieceCount() const { return count_; }
    std::span<const std::byte> Piece(std::size_t i) const { return {bytes_.data() + begin_[i], begin_[i + 1] - begin_[i]}; }
    std::span<const std::byte> All() const { return {bytes_.data(), begin_[count_]}; }

private:
    std::array<std::byte, net::kMaxAddressFormSize> bytes_{};
    std::array<std::size_t, 4> begin_{};
    std::size_t count_ = 0;
};

}  // namespace hollowgate::shadowsocks
