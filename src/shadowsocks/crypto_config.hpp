// The process's crypto libraries: OpenSSL without its configuration file,
// libsodium started once.
#pragma once

namespace hollowgate::shadowsocks {

// Turns off OpenSSL's configuration file for the life of the process, so no
// openssl.cnf (named by OPENSSL_CONF or found in a folder built into
// libcrypto) can load a provider or engine into the program.  Must run
// before any other OpenSSL call: the first one would read the file.
// Returns false when OpenSSL could not set itself up; the program must not
// go on then.
[[nodiscard]] bool IgnoreOpensslConfig();

// Starts libsodium once per process, which picks its code for this CPU;
// false when it can't start.  Every libsodium user asks this first.
[[nodiscard]] bool SodiumReady();

}  // namespace hollowgate::shadowsocks
