// What each of the two programs does first, before any thread, plugin or
// library call: the process-wide settings in one place.
#pragma once

#include "net/error.hpp"

namespace hollowgate::manager {

// Limits where Windows looks for DLLs, opens /dev/null on a closed standard
// input, output or error, turns OpenSSL's configuration file off, starts
// libsodium, raises the open-file limit, makes a write to a reader that is
// gone fail instead of ending the process (SIGPIPE) and seeds the program's
// random generator.  A failure says which; the program must not go on then.
[[nodiscard]] net::Result<void> SetUpProcess();

}  // namespace hollowgate::manager
