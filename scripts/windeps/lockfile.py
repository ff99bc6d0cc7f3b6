"""windows-deps.lock: which Debian source package, version and files (by
SHA-256) each Windows library is built from."""

from __future__ import annotations

import tomllib
from dataclasses import dataclass, field
from pathlib import Path

HEADER = """\
# The Debian packages the Windows libraries are built from: source
# packages, and one of headers (binary = true).
# `make windows` builds exactly these and checks every file's SHA-256;
# `make update-windows-deps` moves each to the newest version the mirrors
# serve in full (run it when Debian publishes a security update of one of
# them).
"""


@dataclass
class Locked:
    name: str
    package: str
    version: str
    files: dict[str, str] = field(default_factory=dict)  # file name -> sha256
    binary: bool = False  # a package of files (a .deb), not a source package


@dataclass
class Lock:
    release: str
    libraries: dict[str, Locked]


def read(path: Path) -> Lock:
    try:
        data = tomllib.loads(path.read_text())
    except (OSError, tomllib.TOMLDecodeError) as e:
        raise SystemExit(f"build-windows-deps: cannot read {path}: {e}")
    libraries = {}
    for name, t in data.items():
        if isinstance(t, dict):
            libraries[name] = Locked(name, t["package"], t["version"], {f: h for f, h in t["files"]},
                                     t.get("binary", False))
    return Lock(data["release"], libraries)


def write(path: Path, lock: Lock) -> None:
    out = [HEADER, f'release = "{lock.release}"\n']
    for lib in lock.libraries.values():
        out.append(f'\n[{lib.name}]\npackage = "{lib.package}"\nversion = "{lib.version}"\n')
        if lib.binary:
            out.append("binary = true\n")
        out.append("files = [\n")
        out += [f'  ["{f}", "{h}"],\n' for f, h in sorted(lib.files.items())]
        out.append("]\n")
    tmp = path.with_suffix(".tmp")
    tmp.write_text("".join(out))
    tmp.replace(path)
