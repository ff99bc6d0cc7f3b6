// Whether other users of the computer can change the program's folder: the
// line the user reads, and on Windows the judgement of access lists written
// in SDDL and read by Windows' own parser.
#include "net/program_folder.hpp"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
// After windows.h.
#include <sddl.h>
#endif

namespace hollowgate::net {
namespace {

TEST(ProgramFolder, SaysWhereToUnpack) {
    EXPECT_EQ(FolderOpenToOthers("C:\\Users\\Public\\Hollowgate"),
              "the program's folder C:\\Users\\Public\\Hollowgate can be changed by other users of this computer, who "
              "could then replace what it runs: unpack the zip inside your own profile (for example in Documents) and "
              "start it from there");
    // A name with a line break and bytes that are not UTF-8 stays on one line of UTF-8.
    EXPECT_TRUE(FolderOpenToOthers("C:\\J\xf6rg\r\nfake line").starts_with("the program's folder C:\\J\xef\xbf\xbdrg fake line can be"));
}

#if defined(_WIN32)
struct AccessCase {
    const char* what;
    const wchar_t* sddl;
    bool othersMayChange;
};

// BU Users, AU Authenticated Users, WD Everyone, IU Interactive; FA all rights, FR read,
// FW write, GA and GW the generic ones; OI and CI pass an entry on to files
// and subfolders, IO only to them.
const AccessCase kAccessCases[] = {
    {"Users may do everything", L"D:(A;OICI;FA;;;BU)", true},
    {"Users may read, SYSTEM do everything", L"D:(A;OICI;FR;;;BU)(A;OICI;FA;;;SY)", false},
    {"Everyone may write and append", L"D:(A;;0x100116;;;WD)", true},
    {"Authenticated Users, generic all", L"D:(A;;GA;;;AU)", true},
    {"Everyone, generic write", L"D:(A;;GW;;;WD)", true},
    {"whoever is logged on may modify", L"D:(A;OICI;0x1301bf;;;IU)", true},
    {"Users may add files and subfolders only", L"D:(A;CI;0x116;;;BU)(A;OICI;0x1200a9;;;BU)", true},
    {"Users may delete what is in it", L"D:(A;;0x40;;;BU)", true},
    {"Users may rewrite the access list", L"D:(A;;WD;;;BU)", true},
    {"Users own it", L"O:BUD:(A;;FR;;;BU)", true},
    {"an empty list refuses everyone", L"D:", false},
    {"no list at all", L"O:BA", true},
    {"denied first, then allowed", L"D:(D;;FA;;;WD)(A;;FA;;;BU)", false},
    {"write denied, the access list's right left", L"D:(D;;FW;;;WD)(A;;FA;;;BU)", true},
    {"allowed first, then denied", L"D:(A;;FA;;;BU)(D;;FA;;;WD)", true},
    {"the folder refused, its files not", L"D:(D;;FA;;;WD)(A;OIIO;FA;;;BU)", true},
    {"the folder refused, its subfolders not", L"D:(D;;FA;;;WD)(A;CIIO;FA;;;BU)", true},
    {"a profile's: SYSTEM, Administrators, its user", L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)", false},
    {"another user, not a group of all", L"D:(A;OICI;FA;;;S-1-5-21-1-2-3-1002)", false},
    {"wine's for mode 755", L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-0-0-0-1000)(A;OICI;0x1200a9;;;WD)", false},
    {"wine's for mode 777", L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-0-0-0-1000)(A;OICI;0x1301ff;;;WD)", true},
};

TEST(ProgramFolder, JudgesAccessLists) {
    for (const auto& c : kAccessCases) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &descriptor, nullptr))
            << c.what << ": error " << GetLastError();
        EXPECT_EQ(OthersMayChange(descriptor), c.othersMayChange) << c.what;
        LocalFree(descriptor);
    }
}

// Made by hand: wine's SDDL parser reads "D:NO_ACCESS_CONTROL" as an empty
// list, which refuses everyone, where Windows makes it a null one.
TEST(ProgramFolder, NullAccessListLetsEveryoneChange) {
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
    EXPECT_TRUE(OthersMayChange(&descriptor));
}
#else
TEST(ProgramFolder, NothingToSayOutsideWindows) { EXPECT_FALSE(CheckProgramFolder().has_value()); }
#endif

}  // namespace
}  // namespace hollowgate::net
