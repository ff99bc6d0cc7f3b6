// Settings of the whole process, made first thing in main, and its standard
// output.
#pragma once

#include <string_view>

namespace hollowgate::net {

// Limits where Windows looks for a DLL loaded by name at run time (Qt's
// plugins and the system DLLs they pull in) to the program's own folder and
// the system folder: never the current folder or PATH, which other users
// may have written to.  Returns false when Windows refuses, in which case
// the program must not go on.  Nothing to do elsewhere: returns true.
[[nodiscard]] bool LimitLibrarySearch();

// Opens /dev/null on standard input, output or error where one is closed,
// so that no socket or file the program opens later takes its number and
// what is meant for it (the message log's lines).  Windows' sockets are no
// such numbers: nothing to do there.
void OpenClosedStandardDescriptors();

// A write into a pipe whose reader is gone fails (EPIPE) instead of ending
// the process with SIGPIPE: a log reader that exits must not take the
// service with it.  Windows has no such signal: nothing to do there.
void IgnoreBrokenPipe();

// Writes all of `bytes` to standard output in as few calls as the system
// allows, past the C library's buffer and lock.  Blocks as long as the
// reader does not read.  False when the output is gone (closed, no reader);
// what was not written then is lost.
bool WriteStandardOutput(std::string_view bytes);

}  // namespace hollowgate::net
