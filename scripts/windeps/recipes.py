"""How each Windows library is built.  A library's cache key holds the text
of its function here, so any change to one rebuilds that library only."""

from __future__ import annotations

import shutil

from .cache import HOST, Build

TOOLCHAIN = "toolchain.cmake"  # beside this file; in every CMake build's key


def openssl(b: Build) -> None:
    # The program turns configuration loading off before its first OpenSSL
    # call; as a second wall the folders libcrypto has built in (OPENSSLDIR,
    # MODULESDIR, ENGINESDIR) are names no Windows file system accepts, so no
    # user can create them on any drive in any language.  The legacy provider
    # is built into libcrypto (no-module): nothing is loaded from a folder.
    b.copy_source()
    nowhere = [f"{d}=<none>" for d in ("OPENSSLDIR", "MODULESDIR", "ENGINESDIR")]
    # Sources are named relative to the tree, so no build path gets in.
    # CC is appended to the prefix: the posix-thread gcc, whichever the system's default.
    b.run(["./Configure", "mingw64", f"--cross-compile-prefix={HOST}-", "CC=gcc-posix", f"--prefix={b.prefix}", "--libdir=lib",
           "no-shared", "no-module", "no-engine", "no-tests", "no-docs", "-D_WIN32_WINNT=0x0A00"])
    b.run(["make", f"-j{b.jobs}", *nowhere, "build_libs"], nice=True)
    b.run(["make", *nowhere, "install_dev"])


def libsodium(b: Build) -> None:
    b.copy_source()
    b.run(["autoreconf", "-fi"])  # Debian's source ships configure.ac only
    b.run(["./configure", f"--host={HOST}", f"--prefix={b.prefix}", "--disable-shared", "--enable-static",
           "--disable-dependency-tracking", f"CC={HOST}-gcc-posix",
           f"CFLAGS=-O2 -ffile-prefix-map={b.work}=libsodium"])
    b.run(["make", f"-j{b.jobs}"], nice=True)
    b.run(["make", "install"])


def googletest(b: Build) -> None:
    b.run(["cmake", "-S", b.src, "-B", b.work, "-G", "Ninja", f"-DCMAKE_TOOLCHAIN_FILE={b.env['TOOLCHAIN']}",
           "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_INSTALL_PREFIX={b.prefix}", "-DBUILD_GMOCK=ON"])
    b.run(["cmake", "--build", b.work, f"-j{b.jobs}"], nice=True)
    b.run(["cmake", "--install", b.work])


# Sources compiled in batches: half the time of one by one.
QT_UNITY = ["-DQT_UNITY_BUILD=ON"]

# The features neither the host tools nor the Windows build use.
QT_OFF = ["sql", "dbus", "printsupport", "concurrent", "xml", "zstd", "vulkan", "androiddeployqt", "pkg_config",
          "qmake"]


def qt_host_tools(b: Build) -> None:
    # Qt's cross build runs moc, rcc, uic, syncqt and the rest on this
    # machine, of the very same version: QtCore and the tools only.
    off = QT_OFF + ["gui", "widgets", "network", "testlib", "icu", "glib", "system_pcre2", "system_zlib",
                    "windeployqt"]
    b.run(["cmake", "-S", b.src, "-B", b.work, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
           f"-DCMAKE_INSTALL_PREFIX={b.prefix}", "-DQT_BUILD_EXAMPLES=OFF", "-DQT_BUILD_TESTS=OFF",
           *QT_UNITY, *[f"-DFEATURE_{f}=OFF" for f in off]])
    b.run(["cmake", "--build", b.work, f"-j{b.jobs}"], nice=True)
    b.run(["cmake", "--install", b.work])


def uia_headers(b: Build) -> None:
    # Qt 6.8's Windows platform plugin speaks UI Automation (screen readers)
    # through mingw-w64's headers, and those of Debian 12's mingw-w64 10
    # lack the pattern providers (ISelectionProvider, IValueProvider...) and
    # name a parameter `new`.  Debian 13's mingw-w64 12 has them: its four
    # UI Automation headers, and nothing else, come before the compiler's own
    # in the Qt build.  Headers only; the functions are loaded at run time.
    (b.prefix / "include").mkdir(parents=True, exist_ok=True)
    for header in sorted((b.src / "usr/share/mingw-w64/include").glob("uiautomation*.h")):
        shutil.copy(header, b.prefix / "include")


def qtbase(b: Build) -> None:
    # Shared (the LGPL lets users swap the DLLs; one copy serves the exe and
    # the window's tests), sized for a Widgets window: the bundled
    # third-party parts, no OpenGL, JPEG or TLS.  Network and Test stay for
    # the window's tests.  -Os: smaller and quicker.
    host = b.env["QT_HOST_TOOLS"]
    # No build or source path and no link time in what it makes.
    flags = f"-ffile-prefix-map={b.src}=qtbase -ffile-prefix-map={b.work}=qtbase-build"
    # Qt compiles with stack canaries; mingw's gcc links their libssp only
    # when told at link time too.
    link = "-Wl,--no-insert-timestamp -fstack-protector-strong"
    # The UI Automation headers of a newer mingw-w64 come first (uia_headers).
    uia = b.env["UIA_HEADERS"]
    flags += f" -I{uia}/include -ffile-prefix-map={uia}=uia-headers"
    # Direct2D and DirectWrite 3 stay on: without Direct2D, 6.8's font
    # database base class does not compile (QCustomFontFileLoader).
    off = QT_OFF + ["ssl", "schannel", "jpeg", "tuiotouch", "system_zlib", "system_pcre2",
                    "system_harfbuzz", "system_png", "system_freetype",
                    # Debian's source leaves out the tablet header (src/3rdparty/wintab).
                    "tabletevent",
                    # gcc 12's mingw-w64 rejects -fstack-clash-protection for this target.
                    "stack_clash_protection"]
    b.run(["cmake", "-S", b.src, "-B", b.work, "-G", "Ninja", f"-DCMAKE_TOOLCHAIN_FILE={b.env['TOOLCHAIN']}",
           "-DCMAKE_BUILD_TYPE=Release", "-DFEATURE_optimize_size=ON",
           f"-DCMAKE_C_FLAGS={flags}", f"-DCMAKE_CXX_FLAGS={flags}",
           *[f"-DCMAKE_{kind}_LINKER_FLAGS={link}" for kind in ("SHARED", "MODULE", "EXE")],
           f"-DCMAKE_INSTALL_PREFIX={b.prefix}", "-DBUILD_SHARED_LIBS=ON",
           f"-DQT_HOST_PATH={host}", f"-DQT_HOST_PATH_CMAKE_DIR={host}/lib/cmake",
           "-DQT_BUILD_EXAMPLES=OFF", "-DQT_BUILD_TESTS=OFF", "-DQT_BUILD_BENCHMARKS=OFF", "-DINPUT_opengl=no",
           *QT_UNITY, *[f"-DFEATURE_{f}=OFF" for f in off]])
    b.run(["cmake", "--build", b.work, f"-j{b.jobs}"], nice=True)
    b.run(["cmake", "--install", b.work])
    # Shipped beside the DLLs.
    shutil.copy(b.src / "LICENSES" / "LGPL-3.0-only.txt", b.prefix / "LICENSE-LGPL-3.0.txt")
