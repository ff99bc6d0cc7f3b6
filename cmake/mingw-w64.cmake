# Cross build for Windows (x86_64) with Debian's mingw-w64 (posix threads).
# The libraries come from scripts/build-windows-deps, which says where they
# are in build/windows-deps/windows-deps.cmake; point HOLLOWGATE_WINDOWS_DEPS
# at another such folder to use that one instead.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_hg_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_hg_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_hg_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_hg_triple}-windres)

if(NOT HOLLOWGATE_WINDOWS_DEPS)
  set(HOLLOWGATE_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps")
endif()
get_filename_component(HOLLOWGATE_WINDOWS_DEPS "${HOLLOWGATE_WINDOWS_DEPS}" ABSOLUTE)
# try_compile runs see the toolchain file again but not the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HOLLOWGATE_WINDOWS_DEPS)
# Where each library was built (a cache outside the tree).
set(_hg_deps_file "${HOLLOWGATE_WINDOWS_DEPS}/windows-deps.cmake")
if(NOT EXISTS "${_hg_deps_file}")
  message(FATAL_ERROR "${_hg_deps_file} is missing: run scripts/build-windows-deps first")
endif()
include("${_hg_deps_file}")
# Qt only when it was built (scripts/build-windows-deps --qt).
set(_hg_prefixes ${HOLLOWGATE_OPENSSL_PREFIX} ${HOLLOWGATE_SODIUM_PREFIX} ${HOLLOWGATE_GTEST_PREFIX}
    ${HOLLOWGATE_QT_PREFIX} ${HOLLOWGATE_HEADERS_PREFIX})

# Never mix in the host's libraries or headers; host programs are fine.
set(CMAKE_FIND_ROOT_PATH /usr/${_hg_triple} ${_hg_prefixes})
set(CMAKE_PREFIX_PATH ${_hg_prefixes})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static libcrypto keeps the exe self-contained; the legacy provider is a module.
set(OPENSSL_ROOT_DIR "${HOLLOWGATE_OPENSSL_PREFIX}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ENV{PKG_CONFIG_LIBDIR} "${HOLLOWGATE_SODIUM_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Asio, spdlog and fmt headers only, from an include dir holding just them.
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${HOLLOWGATE_WINDOWS_DEPS}/include")
# Windows 10 APIs; libsodium was built static, so no dllimport.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DSODIUM_STATIC")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DSODIUM_STATIC")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lws2_32 -lmswsock -lcrypt32 -ladvapi32 -lbcrypt -luser32")
# The static runtime for exes without Qt: cmake/windows.cmake.

# Qt's moc, rcc and uic run here: built for this machine from the same
# source as the Windows Qt (a Qt's tools must be of its own version).
if(HOLLOWGATE_QT_HOST_PATH)
  set(QT_HOST_PATH "${HOLLOWGATE_QT_HOST_PATH}")
  set(QT_HOST_PATH_CMAKE_DIR "${HOLLOWGATE_QT_HOST_PATH}/lib/cmake")
endif()

# ctest runs the exes under wine.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run")
