"""Moves windows-deps.lock to the newest version of each source package the
mirrors serve in full, and prints what changed."""

from __future__ import annotations

import tempfile
from pathlib import Path

from . import lockfile
from .build import LOCK
from .cache import cache_top
from .sources import Apt, NotServed, apts_for, sha256


def newest_served(apt: Apt, lib: lockfile.Locked) -> lockfile.Locked:
    for version in apt.versions(lib.package):
        with tempfile.TemporaryDirectory(dir=cache_top()) as tmp:
            try:
                files = apt.download(lib.package, version, Path(tmp))
            except NotServed as e:
                print(f"update-windows-deps: {lib.package} {version} is listed but not served in full ({e})")
                continue
            return lockfile.Locked(lib.name, lib.package, version, {f.name: sha256(f) for f in files}, lib.binary)
    raise SystemExit(f"update-windows-deps: the mirrors serve no version of {lib.package} for {apt.release}")


def main() -> None:
    lock = lockfile.read(LOCK)
    apts = apts_for(cache_top() / "apt", lock.release)
    changed = False
    for apt in apts.values():
        apt.refresh(max_age_hours=0)
    for name, lib in lock.libraries.items():
        new = newest_served(apts[lib.binary], lib)
        if new.version != lib.version or new.files != lib.files:
            print(f"{name}: {lib.version} -> {new.version}")
            changed = True
        else:
            print(f"{name}: {lib.version} (unchanged)")
        lock.libraries[name] = new
    lockfile.write(LOCK, lock)
    if changed:
        print(f"update-windows-deps: {LOCK.name} changed; `make windows` builds the new versions")

