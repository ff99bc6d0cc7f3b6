# The user's words: `make run` and `make test`.
.PHONY: all run test test-debian12 test-debian13 bench soak fuzz fuzz-long test-tsan lint format windows test-windows reproduce-windows update-windows-deps deps build-release build-test clean

# The clang of this Debian release (scripts/clang-version); the fuzz and
# lint presets read it from the environment.
export HOLLOWGATE_CLANG_VERSION ?= $(shell scripts/clang-version)
CLANG_VERSION = $(HOLLOWGATE_CLANG_VERSION)

all: build-release

# Everything the project uses; the targets below install only their part.
deps:
	scripts/install-deps

build-release:
	scripts/install-deps run
	cmake --preset release
	cmake --build --preset release

build-test:
	scripts/install-deps run test bench
	cmake --preset asan
	cmake --build --preset asan

# The window program.  Without a desktop, the same service runs headless:
#   build/release/tools/hollowgate-headless --proxy-file proxy.txt --servers servers.txt
run: build-release
	build/release/src/cmd/hollowgate

test: build-test
	ctest --preset asan

# Release build; the hot kernels beside raw OpenSSL, then the whole chain
# beside a peer.  Bounded in time; stops everything it starts.
bench:
	scripts/install-deps run bench
	cmake --preset release
	cmake --build --preset release
	build/release/bench/micro/micro_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
	    --benchmark_out=build/release/bench/micro.json --benchmark_out_format=json
	build/release/bench/chain/chain_bench --headless build/release/tools/hollowgate-headless --json build/release/bench/results.json \
	    --micro build/release/bench/micro.json
	scripts/plot-bench build/release/bench/results.json docs/benchmarks.png

# Release build; SOAK_SECONDS (an hour) of mixed load through the whole chain
# with real peers, one ss-server killed and brought back every few minutes.
# Prints the program's RSS and descriptors as it goes, then a summary; fails
# on a corrupt byte, a crash or descriptors that do not come back.  Stops
# everything it starts.
SOAK_SECONDS ?= 3600
soak:
	scripts/install-deps run bench
	cmake --preset release
	cmake --build --preset release
	build/release/bench/soak/soak --headless build/release/tools/hollowgate-headless --seconds $(SOAK_SECONDS) \
	    --csv build/release/bench/soak.csv
	scripts/plot-soak build/release/bench/soak.csv build/release/bench/soak.png

# Every fuzz target for FUZZ_SECONDS each (clang, libFuzzer, ASan+UBSan);
# new corpus entries and findings stay under build/fuzz.  Fails on a finding.
FUZZ_SECONDS ?= 60
fuzz:
	scripts/install-deps run test fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) tests/fuzz/run.sh build/fuzz

# The same at length, niced, for a machine left to it: each target for
# FUZZ_SECONDS_PER_TARGET, or only those in FUZZ_TARGETS (NAME:SECONDS gives
# one its own time); FUZZ_RUNS ends a target after that many executions,
# FUZZ_JOBS runs that many targets at once, FUZZ_FORK=N runs each in N
# processes (FUZZ_RUNS then counts all of them), FUZZ_TIMEOUT (120 here) bounds
# one input in wall-clock seconds.  Ends with a table of
# executions, executions per second, corpus size and findings per target.
#   make fuzz-long FUZZ_SECONDS_PER_TARGET=7200 FUZZ_RUNS=10000000 \
#       FUZZ_TARGETS="server_url proxy_url socks5_server socks5_client aead:900 stream_cipher:900"
FUZZ_SECONDS_PER_TARGET ?= 3600
FUZZ_TARGETS ?=
FUZZ_RUNS ?=
FUZZ_JOBS ?= 1
FUZZ_FORK ?= 1
FUZZ_TIMEOUT ?= 120
fuzz-long:
	scripts/install-deps run test fuzz
	cmake --preset fuzz
	nice cmake --build --preset fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS_PER_TARGET) FUZZ_RUNS=$(FUZZ_RUNS) FUZZ_JOBS=$(FUZZ_JOBS) FUZZ_FORK=$(FUZZ_FORK) FUZZ_TIMEOUT=$(FUZZ_TIMEOUT) \
	    nice tests/fuzz/run.sh build/fuzz $(FUZZ_TARGETS)

# The core's unit, e2e and fuzz-replay tests under ThreadSanitizer.
test-tsan:
	scripts/install-deps run test bench
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

# The layout every C++ file keeps (.clang-format), and clang-tidy's checks
# (.clang-tidy) over the program, its tools and benchmarks.  `make format`
# rewrites the files in that layout.
CXX_FILES = $(shell git ls-files '*.cpp' '*.hpp')
lint:
	scripts/install-deps run test bench lint
	clang-format-$(CLANG_VERSION) --dry-run -Werror $(CXX_FILES)
	cmake --preset lint
	run-clang-tidy-$(CLANG_VERSION) -p build/lint -quiet '/(src|tools|bench)/'

format:
	scripts/install-deps lint
	clang-format-$(CLANG_VERSION) -i $(CXX_FILES)

# Cross build for Windows (mingw-w64): the window, hollowgate.exe, packed
# with what it needs into dist/hollowgate-VERSION-windows-x64.zip, and
# hollowgate-headless.exe and the tests.  The Windows libraries, Qt among
# them, are built once from the Debian sources windows-deps.lock names into
# a cache outside the tree.
windows:
	scripts/install-windows-deps
	scripts/build-windows-deps --qt
	cmake --preset windows
	cmake --build --preset windows

# Moves windows-deps.lock (the sources of the Windows libraries) to the
# newest the mirrors serve in full and prints what changed (after a Debian
# security update of one of them).
update-windows-deps:
	scripts/install-windows-deps
	scripts/update-windows-deps

# The zip built a second time from scratch in another build folder (the
# libraries from the cache, every object compiled again rather than taken
# from ccache) must be the same bytes as make windows's.
# (Expanded when the recipe runs, after make windows has written the zip.)
AGAIN = build/windows-again
ZIP = $(wildcard dist/hollowgate-*-windows-x64.zip)
reproduce-windows: windows
	rm -rf $(AGAIN)
	cmake --preset windows -B $(AGAIN) -DHOLLOWGATE_TESTS=OFF -DHOLLOWGATE_CCACHE=OFF -DHOLLOWGATE_WINDOWS_ZIP=$(CURDIR)/$(AGAIN)/$(notdir $(ZIP))
	cmake --build $(AGAIN) --target hollowgate_zip
	scripts/same-zip $(ZIP) $(AGAIN)/$(notdir $(ZIP))

# Under wine: the unit tests, the window's tests, the headless exe and the
# unpacked zip's window through real peers (ss-server, microsocks,
# http.server).
test-windows: windows
	ctest --preset windows

# `make test` and `make run` as a new user of Debian 13 (or 12) starts them,
# in a minimal chroot kept in ~/.cache/hollowgate (scripts/test-in-debian).
test-debian13:
	scripts/test-in-debian trixie

test-debian12:
	scripts/test-in-debian bookworm

clean:
	rm -rf build
