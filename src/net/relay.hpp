// The relay: the bytes of one connection copied both ways between two
// streams until both have ended or one fails.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>

#include "net/error.hpp"
#include "net/stream.hpp"

namespace hollowgate::net {

// How long a relay waits on a quiet peer; the program's own are 60 s each.
struct RelayLimits {
    // Once one source has ended, the other must move a byte this often.
    std::chrono::steady_clock::duration idleAfterEnd = std::chrono::seconds(60);
    // A write may wait this long without its peer taking a byte.
    std::chrono::steady_clock::duration stalledWrite = std::chrono::seconds(60);
};

// Copies `client` to `upstream` and `upstream` to `client` at once, and
// returns when both copies are over.  A clean end of one source half-closes
// the other stream where it can; from then on the other copy must move a
// byte every `idleAfterEnd`, or the relay fails with "i/o timeout".  So it
// fails too when a write has waited `stalledWrite` without its peer taking
// a byte (Stream::LimitStalledWrites, set on both streams here).  The
// first failure is the result: it aborts both streams (each peer sees a
// reset, never an orderly end), so that the other copy fails at once
// wherever it waits.  Success means both sources ended cleanly.  The caller
// keeps both streams alive until it returns.
asio::awaitable<Result<void>> Relay(Stream& client, Stream& upstream, RelayLimits limits = {});

}  // namespace hollowgate::net
