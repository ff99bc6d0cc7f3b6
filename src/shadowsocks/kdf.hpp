// Key derivation: the password's master key, and each direction's subkey.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "net/error.hpp"

namespace hollowgate::shadowsocks {

// MD5 bytes-to-key without salt, one iteration: D1 = MD5(pw),
// Di = MD5(D(i-1) || pw); the key is the first `length` bytes of D1 D2 ...
// Fails where MD5 can't be had (a FIPS-only provider setup).
net::Result<std::vector<std::byte>> BytesToKey(std::string_view password, std::size_t length);

// HKDF-SHA1 (RFC 5869) with info "ss-subkey"; `out` receives the subkey.
bool DeriveSubkey(std::span<const std::byte> masterKey, std::span<const std::byte> salt, std::span<std::byte> out);

// Fills `out` from the system's cryptographic random source.
void RandomFill(std::span<std::byte> out);

}  // namespace hollowgate::shadowsocks
