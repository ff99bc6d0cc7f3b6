#include "net/process.hpp"

#include <algorithm>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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

void OpenClosedStandardDescriptors() {
#if !defined(_WIN32)
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: this one, as those below it are open.
        const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
#endif
}

void IgnoreBrokenPipe() {
#if !defined(_WIN32)
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
#endif
}

bool WriteStandardOutput(std::string_view bytes) {
    while (!bytes.empty()) {
#ifdef _WIN32
        // The descriptor's own text mode turns "\n" into "\r\n", as stdout's did.
        constexpr std::size_t kMaxCall = std::size_t{1} << 20;
        const int n = ::_write(1, bytes.data(), static_cast<unsigned>(std::min(bytes.size(), kMaxCall)));
#else
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
#endif
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace hollowgate::net
