#!/usr/bin/env python3
"""Reads a wine trace (WINEDEBUG=+pid,trace+file) and prints every path, of
any type, that the program's own process opened, looked up or listed, marking
those outside the places allowed.  The program's process is the one that
names the exe's own path first; wine's helper processes (services, explorer,
...) are left out.  Exits 1 when a path lies outside, or when the trace shows
no process of the exe.

Usage: looked_up.py TRACE EXE ALLOWED...
  EXE      the exe's Windows path, as in C:\\folder\\program.exe
  ALLOWED  FOLDER\\  the folder and everything in it
           FOLDER    the same
           =PATH     that path alone (a file, or a folder opened but not entered)"""
import ntpath
import re
import sys
from collections import defaultdict

PID = re.compile(r"^([0-9a-f]{4,8}):[0-9a-f]{4,8}:")
# A drive path, as wine writes it: L"\\??\\C:\\..." or L"C:\\..." (its
# backslashes doubled), or L"\\\\?\\C:\\...".
WIN_PATH = re.compile(r'L"(?:\\\\\?\?\\\\|\\\\\\\\\?\\\\)?([A-Za-z]:\\\\[^"]*)"')
# A name looked up relative to a folder wine already knows in Unix terms:
#   nt_to_unix_file_name... L"name" not found in "/prefix/dosdevices/c:/dir"
RELATIVE = re.compile(r'nt_to_unix_file_name\w* L"([^"]*)" not found in "([^"]*)"')
DOSDEVICE = re.compile(r"/dosdevices/([a-z]:)(/.*)?$")


def windows_path(raw):
    # folder\..\lib lies outside the folder: compare where it really is.
    path = ntpath.normpath(raw.replace("\\\\", "\\"))
    return path.rstrip("\\") if len(path) > 3 else path


def paths_by_pid(trace):
    by_pid = defaultdict(list)
    with open(trace, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = PID.match(line)
            if not m:
                continue
            pid = m.group(1)
            for raw in WIN_PATH.findall(line):
                by_pid[pid].append(windows_path(raw))
            for name, unix_dir in RELATIVE.findall(line):
                d = DOSDEVICE.search(unix_dir)
                if d and not name.startswith("\\"):
                    folder = d.group(1).upper() + (d.group(2) or "/").replace("/", "\\")
                    by_pid[pid].append(windows_path(ntpath.join(folder, name.replace("\\\\", "\\"))))
    return by_pid


def is_allowed(path, allowed):
    p = path.lower()
    for a in allowed:
        if a.startswith("="):
            if p == windows_path(a[1:]).lower():
                return True
        else:
            folder = windows_path(a).lower()
            if p == folder or p.startswith(folder.rstrip("\\") + "\\"):
                return True
    return False


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    trace, exe, allowed = sys.argv[1], windows_path(sys.argv[2]), sys.argv[3:]
    by_pid = paths_by_pid(trace)
    program = next((pid for pid, paths in by_pid.items() if any(p.lower() == exe.lower() for p in paths)), None)
    if program is None:
        print(f"no process in the trace names {exe}")
        return 1
    seen = sorted(set(by_pid[program]), key=str.lower)
    outside = [p for p in seen if not is_allowed(p, allowed)]
    print(f"process {program} ({ntpath.basename(exe)}) named {len(seen)} paths: "
          f"{len(seen) - len(outside)} allowed, {len(outside)} outside")
    for p in outside[:60]:
        print("  outside: " + p)
    if len(outside) > 60:
        print(f"  ... and {len(outside) - 60} more")
    return 1 if outside else 0


if __name__ == "__main__":
    sys.exit(main())
