"""The cache of built libraries: one folder per library, named by a key
computed from everything its build reads, written under a lock."""

from __future__ import annotations

import contextlib
import fcntl
import hashlib
import inspect
import json
import os
import shutil
import signal
import subprocess
import time
from collections.abc import Callable, Iterator
from pathlib import Path

HOST = "x86_64-w64-mingw32"
LOG_TAIL = 40


def cache_top() -> Path:
    return Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "hollowgate"


def package_version(package: str) -> str:
    r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True, check=False)
    if r.returncode != 0 or not r.stdout:
        raise SystemExit(f"build-windows-deps: {package} is not installed (scripts/install-windows-deps installs it)")
    return r.stdout


def first_line(argv: list[str]) -> str:
    return subprocess.run(argv, capture_output=True, text=True, check=True).stdout.splitlines()[0]


@contextlib.contextmanager
def locked(path: Path) -> Iterator[None]:
    """Holds PATH's lock: another build on this machine waits here."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with path.open("a") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            print(f"build-windows-deps: waiting for another build holding {path}", flush=True)
            fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


class BuildFailed(Exception):
    pass


class Build:
    """What a recipe runs its commands with.  Every command's output goes to
    the library's log; a failing one shows the log's tail."""

    def __init__(self, name: str, src: Path, prefix: Path, work: Path, log: Path, env: dict[str, str], jobs: int):
        self.name, self.src, self.prefix, self.work, self.log = name, src, prefix, work, log
        self.env, self.jobs = env, jobs

    def copy_source(self) -> None:
        """Builds that write into their tree get a copy of it."""
        shutil.copytree(self.src, self.work, symlinks=True)
        self.src = self.work

    def run(self, argv: list[str], *, cwd: Path | None = None, nice: bool = False) -> None:
        argv = [str(a) for a in argv]
        with self.log.open("a") as log:
            log.write(f"\n$ {' '.join(argv)}\n")
            log.flush()
            # A group of its own, so that an interrupted build stops all of make's jobs.
            child = subprocess.Popen((["nice", "-n", "19"] if nice else []) + argv, cwd=cwd or self.src, env=self.env,
                                     stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     start_new_session=True)
            try:
                child.wait()
            except BaseException:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
                raise
        if child.returncode != 0:
            tail = self.log.read_text(errors="replace").splitlines()[-LOG_TAIL:]
            raise BuildFailed("\n".join(tail) + f"\n{self.name}: `{' '.join(argv[:2])}` failed "
                              f"(exit {child.returncode}); the whole log is {self.log}")


def recipe_text(recipe: Callable) -> str:
    """A recipe's own text, the values of the module's data it reads (a
    list of features, say) and the text of the runner it calls."""
    def names(code) -> set[str]:
        inner = (c for c in code.co_consts if inspect.iscode(c))
        return set(code.co_names).union(*(names(c) for c in inner))

    glob = recipe.__globals__
    data = sorted(f"{n} = {glob[n]!r}\n" for n in names(recipe.__code__)
                  if n in glob and not callable(glob[n]) and not inspect.ismodule(glob[n]))
    return inspect.getsource(recipe) + "".join(data) + inspect.getsource(Build)


def compute_key(inputs: dict) -> str:
    return hashlib.sha256(json.dumps(inputs, sort_keys=True).encode()).hexdigest()[:16]


def build_once(name: str, version: str, inputs: dict, recipe: Callable[[Build], None], src: Path,
               env: dict[str, str], jobs: int) -> Path:
    """The cached prefix of NAME for INPUTS, built by RECIPE from SRC when absent."""
    key = compute_key(inputs)
    cache = cache_top() / "windows" / HOST
    prefix = cache / f"{name}-{version.split(':')[-1]}-{key}"
    with locked(prefix.with_name(prefix.name + ".lock")):
        if (prefix / ".done").exists():
            print(f"build-windows-deps: {name} {version}: cached ({prefix.name})")
            return prefix
        work = cache / "build" / prefix.name
        log = cache / "logs" / f"{prefix.name}.log"
        for d in (prefix, work):
            shutil.rmtree(d, ignore_errors=True)
        work.parent.mkdir(parents=True, exist_ok=True)
        log.parent.mkdir(parents=True, exist_ok=True)
        log.write_text(json.dumps(inputs, indent=1, sort_keys=True) + "\n")
        print(f"build-windows-deps: {name} {version}: building (log {log})", flush=True)
        start = time.monotonic()
        recipe(Build(name, src, prefix, work, log, env, jobs))
        (prefix / "inputs.json").write_text(json.dumps(inputs, indent=1, sort_keys=True) + "\n")
        shutil.rmtree(work, ignore_errors=True)
        (prefix / ".done").touch()
        print(f"build-windows-deps: {name} {version}: built in {time.monotonic() - start:.0f} s", flush=True)
        return prefix
