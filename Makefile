# One entry point for people and CI.
#   make test   installs what is needed, builds, and runs every test
#   make run    installs what is needed, builds, and starts the client
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps build test test-asan test-tsan run bench clean

deps:
	$(SUDO) scripts/install-deps

build:
	cmake --preset default
	cmake --build build/default -j $(JOBS)

test: deps build
	ctest --preset default -j $(JOBS)

# The core and the QUIC transport again under the sanitizers.
test-asan:
	cmake --preset asan
	cmake --build build/asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

test-tsan:
	cmake --preset tsan
	cmake --build build/tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --preset tsan -j $(JOBS)

bench: build
	@for b in build/default/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build
