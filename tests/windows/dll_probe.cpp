// The trace test's own fault: a program that loads a DLL by its name alone
// and lets Windows search for it, through the current folder and PATH.  The
// trace of its start must fail the check the window passes; otherwise the
// check could not see such a look-up.
#include <windows.h>

int main() {
    HMODULE module = LoadLibraryW(L"hollowgate-probe-absent.dll");
    if (module != nullptr) FreeLibrary(module);
    return 0;
}
