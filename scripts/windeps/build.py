"""Builds the Windows libraries windows-deps.lock names into the cache and
tells the project's toolchain file where they are."""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
from pathlib import Path

from . import lockfile, recipes
from .cache import HOST, BuildFailed, build_once, cache_top, first_line, locked, package_version, recipe_text
from .sources import Apt, NotServed, apts_for, sha256

ROOT = Path(__file__).resolve().parents[2]
LOCK = ROOT / "windows-deps.lock"
HERE = Path(__file__).resolve().parent

CROSS_PACKAGES = ["gcc-mingw-w64-x86-64-posix", "g++-mingw-w64-x86-64-posix", "binutils-mingw-w64-x86-64",
                  "mingw-w64-x86-64-dev"]
BUILD_PACKAGES = ["cmake", "ninja-build", "make"]
# Further packages a recipe runs, by library.
RECIPE_PACKAGES = {"openssl": ["perl"], "libsodium": ["autoconf", "automake", "libtool"]}


def fetch_source(apts: dict[bool, Apt], lib: lockfile.Locked) -> Path:
    """The unpacked tree of LIB's source package (or of its .deb), its files
    checked against the lock; downloaded once."""
    top = cache_top() / "src" / f"{lib.package}_{lib.version.split(':')[-1]}"
    tree = top / "tree"
    with locked(top.with_name(top.name + ".lock")):
        if not all((top / f).is_file() and sha256(top / f) == h for f, h in lib.files.items()):
            shutil.rmtree(top, ignore_errors=True)
            apt = apts[lib.binary]
            apt.refresh()
            try:
                files = apt.download(lib.package, lib.version, top)
            except NotServed as e:
                raise SystemExit(
                    f"build-windows-deps: {lib.package} {lib.version}, which windows-deps.lock names, is not served "
                    f"in full by the mirrors ({e}).\nRun `make update-windows-deps` to move the lock to a version "
                    "they serve.")
            got = {f.name: sha256(f) for f in files}
            if got != lib.files:
                wrong = sorted(set(got.items()) ^ set(lib.files.items()))
                raise SystemExit(f"build-windows-deps: {lib.package} {lib.version} from the mirrors differs from "
                                 f"windows-deps.lock: {', '.join(sorted({name for name, _ in wrong}))}")
        if not (tree / ".unpacked").exists():
            shutil.rmtree(tree, ignore_errors=True)
            if lib.binary:
                package = top / next(iter(lib.files))
                argv = ["dpkg-deb", "-x", package, tree]
            else:
                package = next(top / f for f in lib.files if f.endswith(".dsc"))
                argv = ["dpkg-source", "-x", package, tree]
            r = subprocess.run(argv, capture_output=True, text=True, cwd=top, check=False)
            if r.returncode != 0:
                raise SystemExit(f"{r.stdout}{r.stderr}build-windows-deps: cannot unpack {package.name}")
            (tree / ".unpacked").touch()
    return tree


def source_epoch(tree: Path) -> str:
    """Times inside what a build makes: its changelog's, not the clock's."""
    return subprocess.run(["dpkg-parsechangelog", "-l", tree / "debian" / "changelog", "-S", "Timestamp"],
                          capture_output=True, text=True, check=True).stdout.strip()


def base_env() -> dict[str, str]:
    """The builds see no CFLAGS or other settings of whoever runs them."""
    keep = {k: os.environ[k] for k in ("PATH", "HOME", "TMPDIR") if k in os.environ}
    return keep | {"LC_ALL": "C.UTF-8", "TZ": "UTC", "TOOLCHAIN": str(HERE / recipes.TOOLCHAIN)}


def toolchain_inputs() -> dict:
    return {
        "cross": {p: package_version(p) for p in CROSS_PACKAGES},
        "cross_compiler": first_line([f"{HOST}-g++-posix", "--version"]),
        "build_tools": {p: package_version(p) for p in BUILD_PACKAGES},
        "toolchain.cmake": (HERE / recipes.TOOLCHAIN).read_text(),
    }


def build(name: str, lib: lockfile.Locked | None, src: Path, recipe, extra: dict, env: dict[str, str],
          jobs: int) -> Path:
    locked_line = {"package": lib.package, "version": lib.version, "files": lib.files} if lib else {}
    inputs = {"lock": locked_line, "recipe": recipe_text(recipe),
              "packages": {p: package_version(p) for p in RECIPE_PACKAGES.get(name, [])}} | extra
    version = lib.version if lib else extra["version"]
    try:
        return build_once(name, version, inputs, recipe, src, env, jobs)
    except BuildFailed as e:
        raise SystemExit(str(e))


def link_headers(out: Path) -> None:
    """Asio, spdlog, fmt and nlohmann-json: header-only from Debian's -dev
    packages, in an include dir of their own so the cross compiler never
    sees /usr/include, with package configs for find_package."""
    inc = out / "include"
    inc.mkdir(parents=True, exist_ok=True)
    for name in ("asio", "asio.hpp", "spdlog", "fmt", "nlohmann"):
        link = inc / name
        if link.is_symlink() or link.exists():
            link.unlink()
        link.symlink_to(Path("/usr/include") / name)
    shutil.copytree(HERE / "header-only", out / "cmake", dirs_exist_ok=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--qt", action="store_true", help="also Qt (its host tools and qtbase)")
    parser.add_argument("out", nargs="?", type=Path, default=ROOT / "build" / "windows-deps")
    args = parser.parse_args()
    jobs = int(os.environ.get("JOBS", "2"))
    lock = lockfile.read(LOCK)
    apts = apts_for(cache_top() / "apt", lock.release)
    toolchain = toolchain_inputs()
    env = base_env()

    def from_lock(name: str, lib: lockfile.Locked, recipe, inputs: dict, lib_env: dict[str, str]) -> Path:
        tree = fetch_source(apts, lib)
        epoch = source_epoch(tree)
        lib_env = env | {"SOURCE_DATE_EPOCH": epoch, "QT_RCC_SOURCE_DATE_OVERRIDE": epoch} | lib_env
        return build(name, lib, tree, recipe, inputs, lib_env, jobs)

    libs = lock.libraries
    prefixes = {
        "openssl": from_lock("openssl", libs["openssl"], recipes.openssl, toolchain, {}),
        "libsodium": from_lock("libsodium", libs["libsodium"], recipes.libsodium, toolchain, {}),
        # For the tests only, not shipped: the version this machine's tests use.
        "googletest": build("googletest", None, Path("/usr/src/googletest"), recipes.googletest,
                            toolchain | {"version": package_version("googletest")}, env, jobs),
    }
    if args.qt:
        host_inputs = {"host_compiler": first_line(["c++", "--version"]), "build_tools": toolchain["build_tools"]}
        host = from_lock("qt-host-tools", libs["qtbase"], recipes.qt_host_tools, host_inputs, {})
        prefixes["qt-host-tools"] = host
        uia = build("uia-headers", libs["uia-headers"], fetch_source(apts, libs["uia-headers"]),
                    recipes.uia_headers, {}, env, jobs)
        prefixes["qtbase"] = from_lock("qtbase", libs["qtbase"], recipes.qtbase,
                                       toolchain | {"host_tools": host.name, "uia_headers": uia.name},
                                       {"QT_HOST_TOOLS": str(host), "UIA_HEADERS": str(uia)})
    args.out.mkdir(parents=True, exist_ok=True)
    link_headers(args.out)
    write_deps_file(args.out, prefixes, lock)
    print(f"build-windows-deps: cache at {cache_top() / 'windows' / HOST}")


def write_deps_file(out: Path, prefixes: dict[str, Path], lock: lockfile.Lock) -> None:
    def prefix(name: str) -> str:
        return str(prefixes.get(name, ""))

    def version(name: str) -> str:
        return lock.libraries[name].version if name in prefixes else ""

    (out / "windows-deps.cmake").write_text(f"""\
# Written by scripts/build-windows-deps.
set(HOLLOWGATE_OPENSSL_PREFIX "{prefix('openssl')}")
set(HOLLOWGATE_SODIUM_PREFIX "{prefix('libsodium')}")
set(HOLLOWGATE_GTEST_PREFIX "{prefix('googletest')}")
set(HOLLOWGATE_QT_PREFIX "{prefix('qtbase')}")
set(HOLLOWGATE_QT_HOST_PATH "{prefix('qt-host-tools')}")
set(HOLLOWGATE_HEADERS_PREFIX "{out / 'cmake'}")
# The Debian source versions bundled (windows-deps.lock), for the zip's README.
set(HOLLOWGATE_OPENSSL_SOURCE "{version('openssl')}")
set(HOLLOWGATE_SODIUM_SOURCE "{version('libsodium')}")
set(HOLLOWGATE_QT_SOURCE "{version('qtbase')}")
""")

