# One entry point for people and CI.
#   make test   installs what is needed, builds, and runs every test
#   make run    installs what is needed, builds, and starts the local demo
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# Each step prints a line with its wall and CPU seconds (CI's log shows where the time goes).
PHASE := $(CURDIR)/.ci/phase
# The project's own Node.js, where scripts/install-deps put one (the machine's was too old), comes
# before the machine's for every step of the web interface.
OSTRAND_NODE_DIR ?= /usr/local/lib/ostrand/node
export OSTRAND_NODE_DIR
export PATH := $(OSTRAND_NODE_DIR)/bin:$(PATH)

.PHONY: deps build test test-default build-asan test-asan build-tsan test-tsan build-fuzz fuzz \
  release build-release test-release ci-release ci-check-format ci-lane-default ci-lane-sanitizers format check-format run install-desktop \
  bench bench-quic clean

deps:
	$(SUDO) scripts/install-deps

build:
	@$(PHASE) configure-default cmake --preset default
	@$(PHASE) build-default cmake --build build/default -j $(JOBS)

# One step after the other even under make -j: the build needs the packages in place.
test: deps
	@$(MAKE) --no-print-directory test-default

# The default tree's build and tests, without installing anything.
test-default: build
	@$(PHASE) test-default ctest --preset default -j $(JOBS)

# The core and the QUIC transport again under the sanitizers: each tree builds only what it tests
# (the core, the QUIC transport, the command layer, their fixtures and tests), in batches of
# sources (cmake/Unity.cmake).
# Leaks inside libraries that we cannot mend are listed, with their reason, in
# fuzz/lsan_suppressions.txt.
LSAN_SUPPRESSIONS := LSAN_OPTIONS=suppressions=$(CURDIR)/fuzz/lsan_suppressions.txt
build-asan:
	@$(PHASE) configure-asan cmake --preset asan
	@$(PHASE) build-asan cmake --build build/asan -j $(JOBS)
test-asan: build-asan
	@$(PHASE) test-asan env $(LSAN_SUPPRESSIONS) ctest --preset asan -j $(JOBS)

# Reports that come from inside a library's own teardown are listed, with their reason, in
# testing/tsan_suppressions.txt.
build-tsan:
	@$(PHASE) configure-tsan cmake --preset tsan
	@$(PHASE) build-tsan cmake --build build/tsan -j $(JOBS)
test-tsan: build-tsan
	@$(PHASE) test-tsan env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/testing/tsan_suppressions.txt" \
	  ctest --preset tsan -j $(JOBS)

# The libFuzzer targets in fuzz/ (the QUIC decoders and the core's parsers of outside bytes), each
# for FUZZ_SECONDS on a scratch copy of its seed corpus (the corpus in the tree stays as it is),
# JOBS of them side by side. Any crash, leak or failed check fails the target.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := packet_header datagram_unprotect frame transport_parameters \
  socks5_request http_request_head dns_message websocket_frame message_framing rule_text \
  server_url diagnostics_json mmdb_lookup
build-fuzz:
	@$(PHASE) configure-fuzz cmake --preset fuzz
	@$(PHASE) build-fuzz cmake --build build/fuzz -j $(JOBS)
fuzz: build-fuzz
	@$(PHASE) fuzz scripts/run-fuzz-targets build/fuzz $(FUZZ_SECONDS) $(JOBS) $(FUZZ_TARGETS)

# What people install, in build/release: the program and the core without the demo's settings.
# The page's API hosts are required, the rest keep their defaults unless given:
#   make release OSTRAND_API_HOSTS=https://a.example,https://b.example,https://c.example \
#     [OSTRAND_DOWNLOAD_PAGE_URL=https://...] [OSTRAND_OBFUSCATION_KEY=...] [PAYLOAD_KEY_HEX=...]
# test-release also runs its smoke test (as root: a network namespace of its own).
RELEASE_SETTINGS := $(foreach v,OSTRAND_API_HOSTS OSTRAND_DOWNLOAD_PAGE_URL OSTRAND_OBFUSCATION_KEY \
  PAYLOAD_KEY_HEX,$(if $($(v)),"-D$(v)=$($(v))"))
release: deps
	@$(MAKE) --no-print-directory build-release
build-release:
	@$(PHASE) configure-release cmake --preset release $(RELEASE_SETTINGS)
	@$(PHASE) build-release cmake --build --preset release -j $(JOBS)
test-release: build-release
	@$(PHASE) test-release ctest --preset release

# CI's release tree: built once, with hosts under .example, which resolve nowhere.
ci-release:
	@$(MAKE) --no-print-directory test-release \
	  OSTRAND_API_HOSTS=https://a.example,https://b.example,https://c.example

# CI's format check opens the default lane: the page's lint is serial and installs the page's
# packages, which the default build then reuses, while the other lane already builds.
ci-check-format:
	@$(PHASE) check-format scripts/check-format

# CI's two lanes (.ci/run runs them side by side, each step after step in this order): while one
# tree's tests wait on sockets and timers, the other lane builds.
ci-lane-default: ci-check-format test-default fuzz ci-release
ci-lane-sanitizers: test-asan test-tsan

# clang-format over every C++ file of the repository (scripts/check-format lists the folders),
# then Prettier and ESLint's fixes over the page and the Node.js scripts (scripts/lint-page);
# check-format only reports, as CI does, and fails on any finding of the three.
format:
	scripts/check-format --fix

check-format:
	scripts/check-format

# The local demo: builds the application and the test node, then starts the fake account
# service, the test node and an origin on loopback and the application against them
# (scripts/demo/run.mjs); closing the window or Ctrl+C ends them all.
run: deps
	cmake --preset default
	cmake --build build/default --target velkora testnode_main -j $(JOBS)
	node scripts/demo/run.mjs --build build/default

# Installs the program for the user under PREFIX (default ~/.local) with its menu entry, and
# makes it the handler of ostrand:// links: the release build when one was configured (make
# release), else the demo's.
PREFIX ?= $(HOME)/.local
install-desktop: deps
	@if [ -f build/release/CMakeCache.txt ]; then \
	  set -x; cmake --build --preset release -j $(JOBS) && \
	  app/desktop/install-desktop build/release/program/velkora "$(PREFIX)"; \
	else \
	  set -x; cmake --preset default && cmake --build build/default --target velkora -j $(JOBS) && \
	  app/desktop/install-desktop build/default/program/velkora "$(PREFIX)"; \
	fi

bench: build
	@for b in build/default/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

# The QUIC bulk transfer alone (ours beside libngtcp2's client); QUIC_BULK_MIB MiB each way.
QUIC_BULK_MIB ?= 1024
bench-quic: build
	build/default/bench/quic_bulk_bench --mib $(QUIC_BULK_MIB)

clean:
	rm -rf build
