"""Debian source packages from the mirrors this machine's apt uses.

apt runs with a private source list, lists and cache under the cache folder,
so the machine's own apt state is never touched.  The mirrors come from the
machine's `deb` entries; the suites are those entries' suites renamed to the
release the lock names (bookworm-security -> trixie-security)."""

from __future__ import annotations

import functools
import hashlib
import re
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

APT_ETC = Path("/etc/apt")


@dataclass(frozen=True)
class Entry:
    """One deb line: options such as signed-by, a mirror, a suite, components."""

    options: tuple[str, ...]
    uri: str
    suite: str
    components: tuple[str, ...]

    def as_line(self, suite: str, kind: str = "deb-src") -> str:
        opts = f" [{' '.join(self.options)}]" if self.options else ""
        return f"{kind}{opts} {self.uri} {suite} {' '.join(self.components)}"


def parse_one_line(text: str) -> list[Entry]:
    entries = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        words = line.split()
        if len(words) < 3 or words[0] not in ("deb", "deb-src"):
            continue
        options: tuple[str, ...] = ()
        rest = words[1:]
        if rest[0].startswith("["):
            joined = " ".join(rest)
            inside, _, after = joined[1:].partition("]")
            options = tuple(inside.split())
            rest = after.split()
        if len(rest) >= 2:
            entries.append(Entry(options, rest[0], rest[1], tuple(rest[2:])))
    return entries


def parse_deb822(text: str) -> list[Entry]:
    entries = []
    for stanza in _stanzas(text):
        if "deb" not in stanza.get("types", "").split() or stanza.get("enabled", "yes").lower() == "no":
            continue
        options = []
        if stanza.get("signed-by", "").startswith("/") and " " not in stanza["signed-by"]:
            options.append("signed-by=" + stanza["signed-by"])
        if stanza.get("trusted", "").lower() == "yes":
            options.append("trusted=yes")
        for uri in stanza.get("uris", "").split():
            for suite in stanza.get("suites", "").split():
                entries.append(Entry(tuple(options), uri, suite, tuple(stanza.get("components", "").split())))
    return entries


def _stanzas(text: str) -> list[dict[str, str]]:
    stanzas, fields, key = [], {}, ""
    for line in text.splitlines() + [""]:
        if line.startswith("#"):
            continue
        if not line.strip():
            if fields:
                stanzas.append(fields)
            fields, key = {}, ""
        elif line[0] in " \t":
            if key:
                fields[key] += " " + line.strip()
        elif ":" in line:
            key, _, value = line.partition(":")
            key = key.strip().lower()
            fields[key] = value.strip()
    return stanzas


def machine_entries(etc: Path = APT_ETC) -> list[Entry]:
    entries = []
    files = [etc / "sources.list"] + sorted((etc / "sources.list.d").glob("*.list"))
    for f in files:
        if f.is_file():
            entries += parse_one_line(f.read_text())
    for f in sorted((etc / "sources.list.d").glob("*.sources")):
        entries += parse_deb822(f.read_text())
    return entries


def source_list(entries: list[Entry], machine_release: str, release: str, kind: str = "deb-src") -> list[str]:
    """deb-src (or deb) lines for RELEASE on the mirrors of the machine's
    entries for its own release; entries for other releases or third parties
    are left out."""
    lines = []
    for e in entries:
        if e.suite != machine_release and not e.suite.startswith(machine_release + "-"):
            continue
        line = e.as_line(release + e.suite[len(machine_release):], kind)
        if line not in lines:
            lines.append(line)
    return lines


def machine_release(os_release: Path = Path("/etc/os-release")) -> str:
    for line in os_release.read_text().splitlines():
        if line.startswith("VERSION_CODENAME="):
            return line.split("=", 1)[1].strip('"')
    raise SystemExit("build-windows-deps: /etc/os-release names no release (VERSION_CODENAME)")


def compare_versions(a: str, b: str) -> int:
    if a == b:
        return 0
    lt = subprocess.run(["dpkg", "--compare-versions", a, "lt", b], check=False).returncode == 0
    return -1 if lt else 1


def newest_first(versions: list[str]) -> list[str]:
    return sorted(set(versions), key=functools.cmp_to_key(compare_versions), reverse=True)


def sha256(path: Path) -> str:
    h = hashlib.sha256()
    with path.open("rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class NotServed(Exception):
    """The mirrors do not serve a version in full (or do not list it)."""


class Apt:
    """apt-get and apt-cache on a private state folder for one Debian release:
    its source packages, or with BINARY its packages (arch all, such as
    headers)."""

    def __init__(self, state: Path, release: str, binary: bool = False):
        self.state = state / release / "binary" if binary else state / release
        self.release = release
        self.binary = binary

    def _options(self) -> list[str]:
        s = self.state
        return ["-o", f"Dir::Etc::SourceList={s}/sources.list", "-o", "Dir::Etc::SourceParts=/dev/null",
                "-o", f"Dir::State::Lists={s}/lists", "-o", f"Dir::Cache={s}/cache",
                "-o", "APT::Sandbox::User=root", "-o", f"APT::Get::Only-Source={str(not self.binary).lower()}"]

    def refresh(self, max_age_hours: float = 24) -> None:
        """Reads the mirrors' source indexes when the machine's entries changed
        or the last read is older than MAX_AGE_HOURS."""
        lines = source_list(machine_entries(), machine_release(), self.release, "deb" if self.binary else "deb-src")
        if not lines:
            raise SystemExit("build-windows-deps: no deb entry in /etc/apt for this release to take sources from")
        text = "\n".join(lines) + "\n"
        listed, stamp = self.state / "sources.list", self.state / ".updated"
        fresh = stamp.exists() and time.time() - stamp.stat().st_mtime < max_age_hours * 3600
        if listed.exists() and listed.read_text() == text and fresh:
            return
        for d in ("lists/partial", "cache/archives/partial"):
            (self.state / d).mkdir(parents=True, exist_ok=True)
        listed.write_text(text)
        r = subprocess.run(["apt-get", *self._options(), "update", "-q"], capture_output=True, text=True,
                           check=False)
        if r.returncode != 0:
            print(r.stdout + r.stderr, end="")
            print("windows deps: apt-get update reported errors; going on with what it read")
        stamp.touch()

    def versions(self, package: str) -> list[str]:
        """The versions of a package the mirrors list, newest first."""
        query = ["show", package] if self.binary else ["showsrc", "--only-source", package]
        r = subprocess.run(["apt-cache", *self._options(), *query], capture_output=True, text=True, check=False)
        return newest_first(re.findall(r"^Version: (\S+)$", r.stdout, re.M))

    def download(self, package: str, version: str, into: Path) -> list[Path]:
        """The .dsc and its files (or the .deb), checked by apt against the
        signed indexes."""
        into.mkdir(parents=True, exist_ok=True)
        verb = ["download"] if self.binary else ["source", "--download-only"]
        r = subprocess.run(["apt-get", *self._options(), *verb, "-q", f"{package}={version}"],
                           cwd=into, capture_output=True, text=True, check=False)
        if r.returncode != 0:
            errors = [l for l in (r.stdout + r.stderr).splitlines() if l.startswith(("E:", "W:"))]
            raise NotServed("; ".join(errors[:2]) or f"apt-get exited with {r.returncode}")
        if self.binary:
            return sorted(into.glob(f"{package}_*.deb"))
        dsc = into / f"{package}_{version.split(':')[-1]}.dsc"
        return [dsc] + [into / name for name in dsc_files(dsc)]


def dsc_files(dsc: Path) -> list[str]:
    """The files a .dsc lists in its Checksums-Sha256 field."""
    names, inside = [], False
    for line in dsc.read_text(errors="replace").splitlines():
        if line.startswith("Checksums-Sha256:"):
            inside = True
        elif inside and line.startswith(" "):
            names.append(line.split()[2])
        elif inside:
            break
    return names


def apts_for(state: Path, release: str) -> dict[bool, Apt]:
    """The apt states of RELEASE, by whether a lock entry is a binary package."""
    return {binary: Apt(state, release, binary) for binary in (False, True)}
