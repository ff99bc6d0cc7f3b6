// Hollowgate: the window program.  It reads no command line, no environment
// and no file of its own, and keeps nothing between runs.
#include <chrono>
#include <cstdint>
#include <utility>

#include "gui/app.hpp"
#include "manager/random.hpp"
#include "manager/socks_server_manager.hpp"
#include "net/process.hpp"
#include "net/program_folder.hpp"
#include "net/socket_options.hpp"
#include "shadowsocks/crypto_config.hpp"

// The arguments go unread; Qt's Windows entry point calls main with them.
int main(int /*argc*/, char** /*argv*/) {
    // Before Qt loads a plugin and before OpenSSL reads anything.
    if (!hollowgate::LimitLibrarySearch() || !hollowgate::shadowsocks::IgnoreOpensslConfig()) return 1;
    hollowgate::RaiseDescriptorLimit();
    hollowgate::SeedRandom(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
    hollowgate::SocksServerManager manager;
    hollowgate::App app(manager);
    // Said once and gone on: the user may have no other place to unpack it.
    if (auto warning = hollowgate::CheckProgramFolder()) app.ReportAtStart(std::move(*warning));
    app.Run();
    // A running service is not stopped: it ends with the process, silently.
    return 0;
}
