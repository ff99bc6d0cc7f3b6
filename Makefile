# The user's words: `make run` and `make test`.
.PHONY: all run test bench deps build-release build-test clean

all: build-release

deps:
	scripts/install-deps

build-release: deps
	cmake --preset release
	cmake --build --preset release

build-test: deps
	cmake --preset asan
	cmake --build --preset asan

# The window program.  Without a desktop, the same service runs headless:
#   build/release/tools/hollowgate-headless --proxy host:port:user:password --servers servers.txt
run: build-release
	build/release/src/gui/hollowgate

test: build-test
	ctest --preset asan

# Release build; the hot kernels beside raw OpenSSL, then the whole chain
# beside a peer.  Bounded in time; stops everything it starts.
bench: build-release
	build/release/bench/micro/micro_bench
	build/release/bench/chain/chain_bench --headless build/release/tools/hollowgate-headless --json build/release/bench/results.json
	scripts/plot-bench build/release/bench/results.json docs/benchmarks.png

clean:
	rm -rf build
