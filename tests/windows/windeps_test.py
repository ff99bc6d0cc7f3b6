#!/usr/bin/env python3
"""The Windows library builder's own logic: where sources come from, the
lock's round trip, version order, and the cache (reuse, rebuild, a failed
build's log, two builders at once)."""

import multiprocessing
import os
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from windeps import cache, lockfile, recipes, sources  # noqa: E402

ONE_LINE = """\
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.invalid/debian bookworm main
deb http://mirror.invalid/debian bookworm-updates main contrib # a comment
# deb http://commented.invalid/debian bookworm main
deb https://third-party.invalid/apt cloud-sdk-bookworm main
deb-src http://mirror.invalid/debian bookworm main
"""

DEB822 = """\
Types: deb
URIs: http://mirror.invalid/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: https://off.invalid/apt
Suites: bookworm
Components: main
Enabled: no

Types: deb
URIs: https://vendor.invalid/node
Suites: nodistro
Components: main
"""


class Sources(unittest.TestCase):
    def test_the_machines_mirrors_with_the_locked_release(self):
        entries = sources.parse_one_line(ONE_LINE) + sources.parse_deb822(DEB822)
        self.assertEqual(sources.source_list(entries, "bookworm", "trixie"), [
            "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.invalid/debian trixie main",
            "deb-src http://mirror.invalid/debian trixie-updates main contrib",
            "deb-src http://mirror.invalid/debian trixie main",
            "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
            "http://mirror.invalid/debian-security trixie-security main",
        ])
        # A package of headers comes from the same mirrors' binary indexes.
        self.assertIn("deb http://mirror.invalid/debian trixie-updates main contrib",
                      sources.source_list(entries, "bookworm", "trixie", "deb"))
        # On a machine of the locked release, its own suites.
        self.assertIn("deb-src http://mirror.invalid/debian trixie-updates main contrib",
                      sources.source_list(sources.parse_one_line(ONE_LINE.replace("bookworm", "trixie")),
                                          "trixie", "trixie"))

    def test_versions_in_debian_order(self):
        listed = ["3.5.9-1~deb13u1", "3.5.7-1~deb13u2", "3.5.10-1~deb13u1", "3.5.10-1", "1:0.9-1", "3.5.7-1~deb13u2"]
        self.assertEqual(sources.newest_first(listed),
                         ["1:0.9-1", "3.5.10-1", "3.5.10-1~deb13u1", "3.5.9-1~deb13u1", "3.5.7-1~deb13u2"])

    def test_the_files_a_dsc_names(self):
        with tempfile.TemporaryDirectory() as d:
            dsc = Path(d) / "x.dsc"
            dsc.write_text("-----BEGIN PGP SIGNED MESSAGE-----\nFormat: 3.0 (quilt)\nChecksums-Sha256:\n"
                           " aa 10 x_1.orig.tar.xz\n bb 20 x_1-1.debian.tar.xz\nFiles:\n cc 10 x_1.orig.tar.xz\n")
            self.assertEqual(sources.dsc_files(dsc), ["x_1.orig.tar.xz", "x_1-1.debian.tar.xz"])


class Lock(unittest.TestCase):
    def test_round_trip(self):
        lock = lockfile.Lock("trixie", {
            "openssl": lockfile.Locked("openssl", "openssl", "3.5.7-1~deb13u2",
                                       {"openssl_3.5.7.orig.tar.gz": "a" * 64, "openssl_3.5.7-1~deb13u2.dsc": "b" * 64}),
            "qtbase": lockfile.Locked("qtbase", "qt6-base", "6.8.2+dfsg-9+deb13u2", {"q.dsc": "c" * 64}),
            "uia-headers": lockfile.Locked("uia-headers", "mingw-w64-common", "12.0.0-5",
                                           {"mingw-w64-common_12.0.0-5_all.deb": "d" * 64}, binary=True),
        })
        with tempfile.TemporaryDirectory() as d:
            path = Path(d) / "windows-deps.lock"
            lockfile.write(path, lock)
            self.assertEqual(lockfile.read(path), lock)


def count_and_make(b):
    """A recipe: counts its runs in a file outside the cache, then installs."""
    with open(b.env["RUNS"], "a") as f:
        f.write("run\n")
    time.sleep(float(b.env.get("SLOW", "0")))
    b.prefix.mkdir(parents=True)
    (b.prefix / "lib.a").write_text(b.env.get("CONTENT", "x"))


def failing(b):
    b.run(["sh", "-c", "for i in $(seq 1 100); do echo line $i; done; exit 3"], cwd=Path("/"))


def build_in(cache_home, runs, inputs, slow="0"):
    os.environ["XDG_CACHE_HOME"] = cache_home
    env = {"PATH": os.environ["PATH"], "RUNS": runs, "SLOW": slow}
    return str(cache.build_once("demo", "1.0-1", inputs, count_and_make, Path("/"), env, 1))


class Cache(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        self.runs = os.path.join(self.home, "runs")
        self.saved = os.environ.get("XDG_CACHE_HOME")

    def tearDown(self):
        if self.saved is None:
            os.environ.pop("XDG_CACHE_HOME", None)
        else:
            os.environ["XDG_CACHE_HOME"] = self.saved
        self.tmp.cleanup()

    def run_count(self):
        return Path(self.runs).read_text().count("run") if os.path.exists(self.runs) else 0

    def test_same_inputs_reuse_and_any_change_rebuilds(self):
        inputs = {"lock": {"version": "1.0-1"}, "recipe": "r1", "cross": {"gcc": "12.2.0-14"}}
        first = build_in(self.home, self.runs, inputs)
        self.assertEqual(build_in(self.home, self.runs, dict(inputs)), first)
        self.assertEqual(self.run_count(), 1)
        for changed in ({"recipe": "r2"}, {"cross": {"gcc": "12.2.0-15"}}, {"lock": {"version": "1.0-2"}}):
            self.assertNotEqual(build_in(self.home, self.runs, inputs | changed), first, changed)
        self.assertEqual(self.run_count(), 4)

    def test_a_recipes_key_text_holds_the_data_it_reads(self):
        text = cache.recipe_text(recipes.qtbase)
        self.assertIn("def qtbase", text)
        self.assertIn(f"QT_OFF = {recipes.QT_OFF!r}", text)
        self.assertIn("class Build", text)
        saved = recipes.QT_OFF
        try:
            recipes.QT_OFF = saved + ["widgets"]
            self.assertNotEqual(cache.recipe_text(recipes.qtbase), text)
        finally:
            recipes.QT_OFF = saved

    def test_an_interrupted_build_is_redone(self):
        inputs = {"recipe": "r"}
        prefix = Path(build_in(self.home, self.runs, inputs))
        (prefix / ".done").unlink()  # as if killed before the end
        build_in(self.home, self.runs, inputs)
        self.assertEqual(self.run_count(), 2)
        self.assertTrue((prefix / ".done").exists())

    def test_two_builders_at_once_build_once(self):
        inputs = {"recipe": "r"}
        ctx = multiprocessing.get_context("spawn")
        with ctx.Pool(2) as pool:
            prefixes = pool.starmap(build_in, [(self.home, self.runs, inputs, "1")] * 2)
        self.assertEqual(prefixes[0], prefixes[1])
        self.assertEqual(self.run_count(), 1)
        self.assertEqual((Path(prefixes[0]) / "lib.a").read_text(), "x")

    def test_a_failed_build_shows_its_logs_tail_and_names_it(self):
        os.environ["XDG_CACHE_HOME"] = self.home
        with self.assertRaises(cache.BuildFailed) as failed:
            cache.build_once("demo", "1.0-1", {"recipe": "f"}, failing, Path("/"), {"PATH": os.environ["PATH"]}, 1)
        text = str(failed.exception)
        self.assertIn("line 100", text)
        self.assertNotIn("line 10\n", text)  # the tail, not the whole log
        log = text.split("the whole log is ")[1].strip()
        self.assertIn("line 1\n", Path(log).read_text())
        self.assertIn("exit 3", text)


if __name__ == "__main__":
    unittest.main()
