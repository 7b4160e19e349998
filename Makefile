# The front door: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

# Every tree is compiled by clang 19: it compiles the sanitizer builds in
# two thirds of g++'s time, and the release build takes the same compiler so
# that the tests check the code as it ships. LURAM_CC= and LURAM_CXX= pick
# another for a new tree.
LURAM_CC ?= clang-19
LURAM_CXX ?= clang++-19
CMAKE_GEN += -DCMAKE_C_COMPILER=$(LURAM_CC) -DCMAKE_CXX_COMPILER=$(LURAM_CXX)

TEST_DIR := build/test
TSAN_DIR := build/tsan
REL_DIR := build/release

.PHONY: all deps build run test tsan bench bench-relay bench-page fuzz format clean

all: build

deps:
	@scripts/install-deps

# The test build: AddressSanitizer and UndefinedBehaviorSanitizer. Line
# tables (-g1) are what the sanitizers' stack traces read, inlined frames
# included; full debug information would double the compile time and the
# tree. Split DWARF would not: the sanitizers' symbolizer cannot read it.
# Unoptimized, a component compiles in less than half the CPU time of -O1,
# which is most of a clean make test; the tests run a little slower.
TEST_CXX_FLAGS ?= -g1 -O0
# ThreadSanitizer slows unoptimized code far more, and its tests wait in
# real time: that tree keeps -O1.
TSAN_CXX_FLAGS ?= -g1 -O1

$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="$(TEST_CXX_FLAGS)" -DLURAM_SANITIZE=address,undefined

$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="$(TSAN_CXX_FLAGS)" -DLURAM_SANITIZE=thread

$(REL_DIR)/build.ninja:
	cmake -S . -B $(REL_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release

build: deps $(REL_DIR)/build.ninja
	cmake --build $(REL_DIR) -j $(JOBS) --target luram-server luram-relay

# A local trial run: data and recordings under ./var, with discovery, the
# relay, direct access and updates switched off. Stop it with Ctrl-C.
run: build
	@mkdir -p var
	LURAM_DVR_URL=off LURAM_P2P_DISABLE=1 LURAM_UPDATE_DISABLE=1 \
	  $(REL_DIR)/luram-server serve --data ./var/data --recordings ./var/recordings --no-discovery

# No test asks a public STUN server: a run of the program without its own
# list would take the built-in one. An unformatted source fails first, in
# seconds, before the build.
test: deps $(TEST_DIR)/build.ninja
	scripts/format --check
	cmake --build $(TEST_DIR) -j $(JOBS)
	LURAM_P2P_STUN=off ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS) --timeout 600
	@if [ -x scripts/fuzz ]; then scripts/fuzz --short; fi

# The tests run on half the cores: each runs several tasks of its own, slowed
# many times by ThreadSanitizer, and a machine loaded past its cores stretches
# their real-time waits beyond what they allow.
TSAN_TEST_JOBS ?= $(shell echo $$(( ($(JOBS) + 1) / 2 )))

tsan: deps $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS) --target concurrent_tests
	LURAM_P2P_STUN=off TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp \
	  ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(TSAN_TEST_JOBS) -L concurrent

# The Google Benchmark programs, then the library of years against nginx
# (bench/app/library.sh: the recordings list, the page's state through the
# tunnel, a rule's replanning and serve's memory).
bench: deps $(REL_DIR)/build.ninja
	cmake --build $(REL_DIR) -j $(JOBS) --target benches
	@for b in $(REL_DIR)/bench/*/*_bench; do [ -x "$$b" ] && "$$b" || exit 1; done
	JOBS=$(JOBS) bench/app/library.sh

# The relay service's figures: 256 MiB through it beside a plain TCP copy
# (plain, then over the relay's TLS), and 10,000 signed control links held
# on one relay (memory per idle link, stream open time, idle CPU). Not part
# of make test.
bench-relay: deps $(REL_DIR)/build.ninja
	cmake --build $(REL_DIR) -j $(JOBS) --target luram-relay
	node bench/relay/throughput.mjs $(REL_DIR)/luram-relay
	node bench/relay/throughput.mjs $(REL_DIR)/luram-relay 256 --tls
	/usr/bin/python3 bench/relay/load.py $(REL_DIR)/luram-relay
	/usr/bin/python3 bench/relay/load.py $(REL_DIR)/luram-relay --tls --links 2000

# The page's figures in Chromium: the Finished tab of a month of recordings
# drawn (frame and long tasks) against the page test server; against
# luram-server (needs root for the network namespaces) the tunnel's rates,
# the player's bytes against their bound, and a 1 GiB download through the
# worker with the page's heap. Not part of make test.
bench-page: deps $(REL_DIR)/build.ninja
	cmake --build $(REL_DIR) -j $(JOBS) --target luram-server page_server
	node bench/page/finished_tab.mjs
	node bench/page/tunnel_stream.mjs
	node bench/page/player_bytes.mjs
	node bench/page/worker_download.mjs

fuzz: deps
	@if [ -x scripts/fuzz ]; then scripts/fuzz; else echo "no fuzz targets"; fi

# Formats every tracked C++ file with .clang-format; scripts/format --check
# names the files it would change.
format: deps
	@scripts/format

clean:
	rm -rf build
