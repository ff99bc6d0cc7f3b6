# The user's words: `make run` and `make test`.
.PHONY: all run test deps build-release build-test clean

all: build-release

deps:
	scripts/install-deps

build-release: deps
	cmake --preset release
	cmake --build --preset release

build-test: deps
	cmake --preset asan
	cmake --build --preset asan

run: build-release
	@echo "The window is not built yet; starting the headless service is coming next."

test: build-test
	ctest --preset asan

clean:
	rm -rf build
