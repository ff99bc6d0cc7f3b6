#include "manager/process_setup.hpp"

#include <chrono>
#include <cstdint>

#include "manager/random.hpp"
#include "net/process.hpp"
#include "net/socket_options.hpp"
#include "shadowsocks/crypto_config.hpp"

namespace hollowgate::manager {

net::Result<void> SetUpProcess() {
    // Before Qt loads a plugin and before OpenSSL reads anything.
    if (!net::LimitLibrarySearch()) return net::Fail("cannot limit the library search to the program's folder");
    // Before anything opens a descriptor that could take their numbers.
    net::OpenClosedStandardDescriptors();
    if (!shadowsocks::IgnoreOpensslConfig()) return net::Fail("cannot set up OpenSSL");
    if (!shadowsocks::SodiumReady()) return net::Fail("cannot set up libsodium");
    net::RaiseDescriptorLimit();
    net::IgnoreBrokenPipe();
    SeedRandom(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
    return {};
}

}  // namespace hollowgate::manager
