// The floor beside the proxies: a relay with nothing to do but copy, in the
// large calls a relay can make (256 KiB), on one thread.  It speaks just
// enough SOCKS5 (no auth, CONNECT to an IPv4 address) for the bench's
// client, and goes straight to the sink: what it costs per GiB is the
// system's share of any relay on this machine.
#pragma once

#include <cstdint>

namespace chainbench {

int RunFloor(std::uint16_t port);

}  // namespace chainbench
