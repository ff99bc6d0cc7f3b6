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

# Until the window exists, `make run` starts the service without it:
#   make run PROXY=host:port:user:password SERVERS=servers.txt [PORT=8000]
PORT ?= 8000
run: build-release
	@if [ -z "$(PROXY)" ] || [ -z "$(SERVERS)" ]; then \
	  echo "The window is not built yet. Start the service without it:"; \
	  echo "  make run PROXY=host:port:user:password SERVERS=servers.txt [PORT=8000]"; \
	  exit 2; \
	fi
	build/release/tools/hollowgate-headless --proxy "$(PROXY)" --servers "$(SERVERS)" --port "$(PORT)"

test: build-test
	ctest --preset asan

clean:
	rm -rf build
