#!/usr/bin/env python3
"""scripts/pe-check against small exes linked each with one fault, in a
temporary folder: each must fail with its own words, and the one linked as
the zip's binaries are must pass.
Usage: pe_check_test.py CXX OBJCOPY"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PE_CHECK = os.path.join(HERE, "..", "..", "scripts", "pe-check")
SOURCE = "int main() { return 0; }\n"
CLEAN = ["-Wl,--no-insert-timestamp"]

# (name, link options, objcopy options, the fault pe-check must name; None: none)
CASES = [
    ("as the zip's", CLEAN, None, None),
    ("no dynamic base", CLEAN + ["-Wl,--disable-dynamicbase"], None, "no dynamic base (ASLR)"),
    ("no high-entropy VA", CLEAN + ["-Wl,--disable-high-entropy-va"], None, "no high-entropy VA"),
    ("no NX", CLEAN + ["-Wl,--disable-nxcompat"], None, "no NX (DEP)"),
    ("relocations stripped", CLEAN + ["-Wl,--disable-reloc-section"], None, "relocations stripped"),
    # The flag kept, the table taken out afterwards.
    ("relocation table removed", CLEAN, ["-R", ".reloc"], "no relocation table"),
    ("link time", [], None, "link time stamp"),
]


def main():
    cxx, objcopy = sys.argv[1], sys.argv[2]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "probe.cpp")
        with open(src, "w") as f:
            f.write(SOURCE)
        for i, (name, link, strip, fault) in enumerate(CASES):
            exe = os.path.join(tmp, f"probe{i}.exe")
            subprocess.run([cxx, src, "-o", exe] + link, check=True)
            if strip:
                # objcopy writes the clock's time unless told one.
                subprocess.run([objcopy] + strip + [exe], check=True, env=dict(os.environ, SOURCE_DATE_EPOCH="0"))
            run = subprocess.run([sys.executable, PE_CHECK, exe], capture_output=True, text=True)
            said = (run.stdout.splitlines() or [""])[0].replace(tmp + os.sep, "")
            ok = run.returncode == 0 if fault is None else run.returncode == 1 and fault in said
            print(f"{'ok' if ok else 'FAILED'}: {name}: {said}")
            failures += not ok
    print(f"{len(CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
