#include "net/process.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace hollowgate::net {

bool LimitLibrarySearch() {
#ifdef _WIN32
    if (SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32) == 0) return false;
    // An empty string takes the current folder out of the older search order too.
    return SetDllDirectoryW(L"") != 0;
#else
    return true;
#endif
}

}  // namespace hollowgate::net
