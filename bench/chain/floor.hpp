// The floors beside the proxies: relays with nothing to do but copy, in the
// large calls a relay can make (256 KiB).  They speak just enough SOCKS5 (no
// auth, CONNECT to an IPv4 address) for the bench's client, and go straight
// to the sink: what they cost per GiB is the system's share of any relay on
// this machine.
#pragma once

#include <cstdint>

namespace chainbench {

// Blocking calls, a thread per direction, no reactor: one read and one write
// per 256 KiB.  The true floor.
int RunBlockingFloor(std::uint16_t port);

// One thread, Asio: what the same copying costs with a reactor's waits.
int RunAsioFloor(std::uint16_t port);

}  // namespace chainbench
