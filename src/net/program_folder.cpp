#include "net/program_folder.hpp"

#include "text/utf8.hpp"

#if defined(_WIN32)
#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include <array>
#include <vector>
#endif

namespace hollowgate::net {

std::string FolderOpenToOthers(std::string_view folder) {
    std::string text = "the program's folder ";
    // A folder's name may hold anything a file system takes: shown as one
    // line of UTF-8.
    text.append(text::OneLine(folder));
    text.append(
        " can be changed by other users of this computer, who could then replace what it runs: unpack the zip inside your "
        "own profile (for example in Documents) and start it from there");
    return text;
}

#if defined(_WIN32)
namespace {

// What lets someone put a file of theirs where the program loads from:
// writing or adding a file, appending or adding a subfolder, deleting, or
// taking the object over by its access list or its owner.
constexpr ACCESS_MASK kChanges = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;

GENERIC_MAPPING fileMapping() { return {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS}; }

// Everyone, Authenticated Users, Users, and whoever is logged on at the
// machine (Interactive): every other user is in one of them.
bool isOthers(PSID sid) {
    static const auto others = [] {
        std::array<std::array<BYTE, SECURITY_MAX_SID_SIZE>, 4> sids{};
        const std::array<WELL_KNOWN_SID_TYPE, 4> types{WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid, WinInteractiveSid};
        for (std::size_t i = 0; i < types.size(); ++i) {
            DWORD size = SECURITY_MAX_SID_SIZE;
            CreateWellKnownSid(types[i], nullptr, sids[i].data(), &size);
        }
        return sids;
    }();
    for (const auto& other : others) {
        if (IsValidSid(const_cast<BYTE*>(other.data())) && EqualSid(sid, const_cast<BYTE*>(other.data()))) return true;
    }
    return false;
}

enum class Reach { Folder, Files, Subfolders };

// Windows' own order: the first entry that decides a right for one of
// these groups decides it, denied or allowed.  Each of the folder, the
// files it passes its entries to and its subfolders is judged on the
// entries that reach it.
bool othersMayChange(PACL dacl, Reach reach) {
    ACL_SIZE_INFORMATION info{};
    if (GetAclInformation(dacl, &info, sizeof info, AclSizeInformation) == 0) return true;
    GENERIC_MAPPING mapping = fileMapping();
    ACCESS_MASK granted = 0, denied = 0;
    for (DWORD i = 0; i < info.AceCount; ++i) {
        void* ace = nullptr;
        if (GetAce(dacl, i, &ace) == 0) continue;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        const BYTE flags = header->AceFlags;
        const bool reaches = reach == Reach::Folder  ? (flags & INHERIT_ONLY_ACE) == 0
                             : reach == Reach::Files ? (flags & OBJECT_INHERIT_ACE) != 0
                                                     : (flags & CONTAINER_INHERIT_ACE) != 0;
        if (!reaches) continue;
        // Allowed and denied entries have the same layout.
        auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
        if (!isOthers(&entry->SidStart)) continue;
        ACCESS_MASK mask = entry->Mask;
        MapGenericMask(&mask, &mapping);
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            granted |= mask & ~denied;
        } else {
            denied |= mask & ~granted;
        }
    }
    return (granted & kChanges) != 0;
}

// The exe's full path; empty when Windows does not give it.
std::wstring exePath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) return {buffer.data(), n};
        if (buffer.size() >= 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
}

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";

// The folder's path in the form that has no length limit.
std::wstring longForm(const std::wstring& folder) {
    if (folder.starts_with(kLongPrefix)) return folder;
    if (folder.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + folder.substr(2);
    return std::wstring(kLongPrefix) + folder;
}

}  // namespace

bool OthersMayChange(const void* securityDescriptor) {
    auto* descriptor = const_cast<void*>(securityDescriptor);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) == 0) return true;
    // No access list: nothing is refused to anyone.
    if (present == FALSE || dacl == nullptr) return true;
    // An owner may rewrite the access list, whatever it says.
    PSID owner = nullptr;
    if (GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) != 0 && owner != nullptr && isOthers(owner)) return true;
    return othersMayChange(dacl, Reach::Folder) || othersMayChange(dacl, Reach::Files) || othersMayChange(dacl, Reach::Subfolders);
}

std::optional<std::string> CheckProgramFolder() {
    const std::wstring exe = exePath();
    const auto slash = exe.find_last_of(L"\\/");
    if (slash == std::wstring::npos) {
        return "cannot tell whether other users of this computer can change the program's folder: Windows did not give "
               "its path";
    }
    std::wstring folder = exe.substr(0, slash);
    // A drive's root is "C:\", not "C:" (the current folder on that drive).
    if (folder.ends_with(L':')) folder += L'\\';
    std::wstring shown = folder.starts_with(kLongPrefix) ? folder.substr(kLongPrefix.size()) : folder;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status =
        GetNamedSecurityInfoW(longForm(folder).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) {
        return "cannot tell whether other users of this computer can change the program's folder " +
               text::OneLine(text::Utf8FromWide(shown)) + ": its access list could not be read (Windows error " + std::to_string(status) +
               ")";
    }
    const bool open = OthersMayChange(descriptor);
    LocalFree(descriptor);
    if (!open) return std::nullopt;
    return FolderOpenToOthers(text::Utf8FromWide(shown));
}
#else
std::optional<std::string> CheckProgramFolder() { return std::nullopt; }
#endif

}  // namespace hollowgate::net
