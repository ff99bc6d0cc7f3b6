// Settings of the whole process, made first thing in main.
#pragma once

namespace hollowgate::net {

// Limits where Windows looks for a DLL loaded by name at run time (Qt's
// plugins and the system DLLs they pull in) to the program's own folder and
// the system folder: never the current folder or PATH, which other users
// may have written to.  Returns false when Windows refuses, in which case
// the program must not go on.  Nothing to do elsewhere: returns true.
[[nodiscard]] bool LimitLibrarySearch();

}  // namespace hollowgate::net
