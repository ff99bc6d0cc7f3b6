#!/usr/bin/env python3
"""cmake/windows-zip-stage.cmake against small exes, in a temporary folder:
one that imports only DLLs every Windows has must stage; one that imports a
DLL a clean Windows lacks (d3dx9_43.dll, which wine carries) must fail the
build, naming it.
Usage: stage_test.py CMAKE CXX OBJDUMP STRIP"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))

PLAIN = "int main() { return 0; }\n"
D3DX = """extern "C" long D3DXCreateBuffer(unsigned long size, void** buffer);
int main(int argc, char**) { return argc > 5 ? static_cast<int>(D3DXCreateBuffer(1, nullptr)) : 0; }
"""
# (name, source, libraries, the words the build must fail with; None: it stages)
CASES = [
    ("only Windows' own DLLs", PLAIN, [], None),
    ("d3dx9_43.dll, which only wine and the DirectX redistributable carry", D3DX, ["-ld3dx9_43"],
     "neither shipped beside the exe nor in System32 of every Windows 10 and 11"),
]


def main():
    cmake, cxx, objdump, strip = sys.argv[1:5]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for i, (name, source, libs, words) in enumerate(CASES):
            src = os.path.join(tmp, f"probe{i}.cpp")
            exe = os.path.join(tmp, f"probe{i}.exe")
            with open(src, "w") as f:
                f.write(source)
            subprocess.run([cxx, src, "-o", exe, "-Wl,--no-insert-timestamp"] + libs, check=True)
            run = subprocess.run([
                cmake, f"-DEXE={exe}", "-DPLUGINS=", "-DFILES=", "-DSEARCH=",
                f"-DSYSTEM={TOP}/cmake/windows-system-dlls.txt", f"-DOBJDUMP={objdump}", f"-DSTRIP={strip}",
                f"-DPYTHON={sys.executable}", f"-DTOOLS={TOP}/scripts", f"-DSTAGE={tmp}/stage{i}",
                "-P", f"{TOP}/cmake/windows-zip-stage.cmake"], capture_output=True, text=True)
            said = " ".join((run.stdout + run.stderr).split())
            if words is None:
                ok = run.returncode == 0
            else:
                ok = run.returncode != 0 and words in said and "d3dx9_43.dll" in said
            print(f"{'ok' if ok else 'FAILED'}: {name}: {'staged' if run.returncode == 0 else said}")
            failures += not ok
    print(f"{len(CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
