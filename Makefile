# One entry point for people and CI.
#   make test   installs what is needed, builds, and runs every test
#   make run    installs what is needed, builds, and starts the local demo
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# The project's own Node.js, where scripts/install-deps put one (the machine's was too old), comes
# before the machine's for every step of the web interface.
OSTRAND_NODE_DIR ?= /usr/local/lib/ostrand/node
export OSTRAND_NODE_DIR
export PATH := $(OSTRAND_NODE_DIR)/bin:$(PATH)

.PHONY: deps build test test-asan test-tsan fuzz format check-format run release test-release install-desktop bench bench-quic clean

deps:
	$(SUDO) scripts/install-deps

build:
	cmake --preset default
	cmake --build build/default -j $(JOBS)

# One step after the other even under make -j: the build needs the packages in place.
test: deps
	$(MAKE) --no-print-directory build
	ctest --preset default -j $(JOBS)

# The core and the QUIC transport again under the sanitizers.
# Leaks inside libraries that we cannot mend are listed, with their reason, in
# fuzz/lsan_suppressions.txt.
LSAN_SUPPRESSIONS := LSAN_OPTIONS=suppressions=$(CURDIR)/fuzz/lsan_suppressions.txt
test-asan:
	cmake --preset asan
	cmake --build build/asan -j $(JOBS)
	$(LSAN_SUPPRESSIONS) ctest --preset asan -j $(JOBS)

# Reports that come from inside a library's own teardown are listed, with their reason, in
# testing/tsan_suppressions.txt.
test-tsan:
	cmake --preset tsan
	cmake --build build/tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/testing/tsan_suppressions.txt" \
	  ctest --preset tsan -j $(JOBS)

# The libFuzzer targets in fuzz/ (the QUIC decoders and the core's parsers of outside bytes), each
# for FUZZ_SECONDS on a scratch copy of its seed corpus (the corpus in the tree stays as it is).
# Any crash, leak or failed check fails the target.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := packet_header datagram_unprotect frame transport_parameters \
  socks5_request http_request_head dns_message websocket_frame message_framing rule_text \
  server_url diagnostics_json mmdb_lookup
fuzz:
	cmake --preset fuzz
	cmake --build build/fuzz -j $(JOBS)
	@set -e; for t in $(FUZZ_TARGETS); do \
	  work=build/fuzz/run/$$t; rm -rf $$work; mkdir -p $$work/corpus; \
	  cp fuzz/corpus/$$t/* $$work/corpus/; \
	  echo "fuzz_$$t: $(FUZZ_SECONDS) s"; \
	  (cd $$work && $(LSAN_SUPPRESSIONS) ../../fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	    -rss_limit_mb=2048 -print_final_stats=1 corpus > log 2>&1) || \
	  { tail -n 60 $$work/log; echo "fuzz_$$t found a fault: reproducer in $$work"; exit 1; }; \
	  grep -E 'DONE|Done' $$work/log; \
	done

# clang-format over every C++ file of the repository (scripts/check-format lists the folders);
# check-format only reports, as CI does.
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

# What people install, in build/release: the program and the core without the demo's settings.
# The page's API hosts are required, the rest keep their defaults unless given:
#   make release OSTRAND_API_HOSTS=https://a.example,https://b.example,https://c.example \
#     [OSTRAND_DOWNLOAD_PAGE_URL=https://...] [OSTRAND_OBFUSCATION_KEY=...] [PAYLOAD_KEY_HEX=...]
# test-release also runs its smoke test (as root: a network namespace of its own).
RELEASE_SETTINGS := $(foreach v,OSTRAND_API_HOSTS OSTRAND_DOWNLOAD_PAGE_URL OSTRAND_OBFUSCATION_KEY \
  PAYLOAD_KEY_HEX,$(if $($(v)),"-D$(v)=$($(v))"))
release: deps
	cmake --preset release $(RELEASE_SETTINGS)
	cmake --build --preset release -j $(JOBS)

test-release: release
	ctest --preset release

# Installs the program for the user under PREFIX (default ~/.local) with its menu entry, and
# makes it the handler of ostrand:// links: the release build when one was configured (make
# release), else the demo's.
PREFIX ?= $(HOME)/.local
install-desktop: deps
	@if [ -f build/release/CMakeCache.txt ]; then \
	  set -x; cmake --build --preset release -j $(JOBS) && \
	  app/desktop/install-desktop build/release/src/velkora "$(PREFIX)"; \
	else \
	  set -x; cmake --preset default && cmake --build build/default --target velkora -j $(JOBS) && \
	  app/desktop/install-desktop build/default/src/velkora "$(PREFIX)"; \
	fi

bench: build
	@for b in build/default/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

# The QUIC bulk transfer alone (ours beside libngtcp2's client); QUIC_BULK_MIB MiB each way.
QUIC_BULK_MIB ?= 1024
bench-quic: build
	build/default/bench/quic_bulk_bench --mib $(QUIC_BULK_MIB)

clean:
	rm -rf build
