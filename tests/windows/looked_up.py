#!/usr/bin/env python3
"""Reads a wine trace+file log and prints every DLL, .a, .conf and .cnf path a
process looked up, marking those outside the folders allowed.  Exits 1 when
there is one.
Usage: looked_up.py TRACE FOLDER..."""
import ntpath
import re
import sys

KINDS = (".dll", ".a", ".conf", ".cnf")
PATH = re.compile(r'L"(?:\\\\\?\?\\\\)?([A-Za-z]:\\\\[^"]*)"')


def main():
    trace, allowed = sys.argv[1], [a.rstrip("\\").lower() + "\\" for a in sys.argv[2:]]
    seen = set()
    with open(trace, encoding="utf-8", errors="replace") as f:
        for line in f:
            for raw in PATH.findall(line):
                # folder\..\lib lies outside the folder: compare where it really is.
                path = ntpath.normpath(raw.replace("\\\\", "\\"))
                if path.lower().endswith(KINDS):
                    seen.add(path)
    outside = sorted(p for p in seen if not any(p.lower().startswith(a) for a in allowed))
    inside = len(seen) - len(outside)
    print(f"looked up {len(seen)} DLL, .a, .conf and .cnf paths: {inside} in {', '.join(sys.argv[2:])}")
    for p in outside[:40]:
        print("  outside: " + p)
    if len(outside) > 40:
        print(f"  ... and {len(outside) - 40} more")
    return 1 if outside or not seen else 0


if __name__ == "__main__":
    sys.exit(main())
