// Whether other users of this computer can change the program's own folder:
// who can write there can replace a DLL the program loads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hollowgate::net {

// The line the log shows when other users can change FOLDER (UTF-8).
std::string FolderOpenToOthers(std::string_view folder);

// On Windows, FolderOpenToOthers for the folder the exe is in when Users,
// Authenticated Users, Everyone or Interactive may change it, or a line saying its
// access list could not be read; nothing when they may not, and nothing on
// other systems, where the package manager owns the program's folder.
std::optional<std::string> CheckProgramFolder();

#if defined(_WIN32)
// Whether a folder's security descriptor (SECURITY_DESCRIPTOR) lets Users,
// Authenticated Users, Everyone or Interactive write, append, create or delete in it,
// its files or its subfolders, or take it over (its access list or owner).
// No access list at all lets everyone do everything.
bool OthersMayChange(const void* securityDescriptor);
#endif

}  // namespace hollowgate::net
