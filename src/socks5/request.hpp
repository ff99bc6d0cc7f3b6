// One SOCKS5 request as the local service received it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hollowgate::socks5 {

struct SocksAddress {
    std::string name;              // set only for a domain name (ATYP 3)
    std::vector<std::uint8_t> ip;  // 4 or 16 bytes, or empty
    std::uint16_t port = 0;
};

struct SocksRequest {
    std::uint8_t version = 5;
    std::uint8_t command = 0;
    SocksAddress destination;
};

}  // namespace hollowgate::socks5
