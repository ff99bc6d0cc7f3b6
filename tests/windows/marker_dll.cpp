// Stands for code someone plants: when loaded it writes the file named by
// MARKER_FILE, so a test sees that a process loaded it.  Its provider entry
// point refuses, so nothing else happens.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[4096];
        DWORD n = GetEnvironmentVariableW(L"MARKER_FILE", path, 4096);
        if (n > 0 && n < 4096) {
            HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
        }
    }
    return TRUE;
}

extern "C" __declspec(dllexport) int OSSL_provider_init(const void* /*handle*/, const void* /*in*/, const void** /*out*/, void** /*ctx*/) {
    return 0;
}
