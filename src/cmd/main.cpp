// Hollowgate: the window program.  It reads no command line, no environment
// and no file of its own, and keeps nothing between runs.
#include <utility>

#include "gui/app.hpp"
#include "manager/process_setup.hpp"
#include "manager/socks_server_manager.hpp"
#include "net/program_folder.hpp"

// The arguments go unread; Qt's Windows entry point calls main with them.
int main(int /*argc*/, char** /*argv*/) {
    // Before Qt loads a plugin; with no window yet there is nowhere to say why.
    if (!hollowgate::manager::SetUpProcess()) return 1;
    hollowgate::manager::SocksServerManager manager;
    hollowgate::gui::App app(manager);
    // Said once and gone on: the user may have no other place to unpack it.
    if (auto warning = hollowgate::net::CheckProgramFolder()) app.ReportAtStart(std::move(*warning));
    app.Run();
    // A running service is not stopped: it ends with the process, silently,
    // its clients cut with a reset as the manager goes.
    return 0;
}
