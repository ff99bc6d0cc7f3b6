// Loaded (LD_PRELOAD) into the program under test by the tests that leave
// it without a free descriptor.  UBSan checks the type behind a pointer, the
// first time it meets that type there, by reading the object's vtable
// through a pipe of its own; with no descriptor free it cannot open one,
// takes the object for a bad one and ends the program.  Here the check is
// skipped exactly when no pipe can be had, and runs as usual otherwise.
#include <dlfcn.h>
#include <unistd.h>

namespace {

using Handler = void (*)(void* data, void* pointer, void* hash);

bool PipeCanBeHad() {
    int ends[2];
    if (::pipe(ends) != 0) return false;
    ::close(ends[0]);
    ::close(ends[1]);
    return true;
}

void CheckIfItCan(Handler real, void* data, void* pointer, void* hash) {
    if (real != nullptr && PipeCanBeHad()) real(data, pointer, hash);
}

}  // namespace

// UBSan's own entry points, found by name.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" void __ubsan_handle_dynamic_type_cache_miss(void* data, void* pointer, void* hash) {
    static const auto real = reinterpret_cast<Handler>(::dlsym(RTLD_NEXT, "__ubsan_handle_dynamic_type_cache_miss"));
    CheckIfItCan(real, data, pointer, hash);
}

extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort(void* data, void* pointer, void* hash) {
    static const auto real = reinterpret_cast<Handler>(::dlsym(RTLD_NEXT, "__ubsan_handle_dynamic_type_cache_miss_abort"));
    CheckIfItCan(real, data, pointer, hash);
}
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)
