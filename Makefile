# Top-level entry points. `make run` and `make test` do all set-up on a fresh
# Debian 12 machine: they install missing packages, build and then run.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= 2
CONFIG ?= config/local.json
BENCH_DIR ?= build-bench
FUZZ_DIR ?= build-fuzz
FUZZ_CXX ?= clang++-19
# Seconds each fuzz target runs in fuzz-smoke (and so in make test).
FUZZ_SECONDS ?= 10
# make install: where the program goes (PREFIX/bin, PREFIX/share/man; the
# configuration and unit under /etc and /lib/systemd/system when PREFIX is
# /usr, else under PREFIX), below DESTDIR when given.
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: deps configure build run test install package asan-configure sanitize test-asan test-tsan fuzz-build fuzz-smoke fuzz bench bench-micro bench-http drills clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE); fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@mkdir -p var/log
	./$(BUILD_DIR)/r7-office --config=$(CONFIG) run

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300
	$(MAKE) --no-print-directory sanitize
	$(MAKE) --no-print-directory fuzz-smoke

install: build
	DESTDIR="$(if $(DESTDIR),$(abspath $(DESTDIR)))" cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# The Debian package, built from the build directory (no network), into it.
package: build
	bash scripts/make-deb.sh $(BUILD_DIR)

# The sanitizer build (make sanitize, make test-asan) is compiled by clang:
# at -O0 with ASan and UBSan it takes half of gcc's compiler time. A build
# directory configured with another compiler is configured afresh.
SAN_CXX ?= clang++-19
asan-configure: deps
	@if [ ! -f $(BUILD_DIR)-asan/build.ninja ] || \
	    ! grep -qx 'CMAKE_CXX_COMPILER:[A-Z]*=$(shell command -v $(SAN_CXX))' $(BUILD_DIR)-asan/CMakeCache.txt; then \
	  cmake --fresh -S . -B $(BUILD_DIR)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DR7_SANITIZE=ON \
	    -DCMAKE_CXX_COMPILER=$(SAN_CXX); fi

# The platform's tests (the concurrency core: context, channels, HTTP server,
# terminator; the CSV and workbook readers) and the connector's workbook
# tests under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps asan-configure
	cmake --build $(BUILD_DIR)-asan -j $(JOBS) --target platform_tests xlsx_connector_tests
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ./$(BUILD_DIR)-asan/platform/platform_tests --gtest_brief=1
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ./$(BUILD_DIR)-asan/connector/xlsx_connector_tests --gtest_brief=1

# Load and outage drills of the built service (tests/drills): each runs
# DRILL_RUNS times (default 5) and the target fails on any failed check. Not
# part of `make test`: five runs take about half an hour. DRILLS names a
# subset, e.g. make drills DRILLS="load sigterm" DRILL_RUNS=1.
DRILL_RUNS ?= 5
DRILLS ?=
drills: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target r7-office r7-fake-server r7-fake-discovery r7-log-consumer
	BUILD=$(CURDIR)/$(BUILD_DIR) DRILL_RUNS=$(DRILL_RUNS) bash tests/drills/run_all.sh $(DRILLS)

# Every test of `make test` under AddressSanitizer and UndefinedBehaviorSanitizer:
# the unit tests, the service and its fakes end to end, and the broker
# tests. Not part of `make test`: about 10 minutes to build and 10 to run on
# two cores. Left out are the tests whose point is a time or memory figure
# of the optimised build (a 2 GiB load in flat memory, hostile workbooks in
# bounded time and memory) and the package of the optimised binary: the
# sanitizers' allocator and the unoptimised code change exactly those.
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ASAN_SKIP = LargeCsvLoadKeepsPeakMemoryFlat|HostileWorkbooksGetAnErrorOrTheirRowsInBoundedMemory|^package$$
test-asan: deps asan-configure
	cmake --build $(BUILD_DIR)-asan -j $(JOBS)
	$(ASAN_ENV) ctest --test-dir $(BUILD_DIR)-asan --output-on-failure -j $(JOBS) --timeout 600 -E '$(ASAN_SKIP)'

# The concurrency core (context, channels, HTTP server, terminator), the
# load stream between the reader and the HTTP writer, the log shipper and
# the broker client under ThreadSanitizer, the broker tests against a real
# node. Not part of `make test`: the build takes about 10 minutes on two
# cores. The tests of the allocator's own figures (heap statistics, pages
# given back, a body held about once) are left out: ThreadSanitizer brings
# its own allocator.
TSAN_SKIP = ProcessCollector.ThisProcessAndItsRuntime:Decode.HoldsALargeBodyAboutOnce:ReleaseFreeMemory.*
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp
TSAN_BROKER = platform_amqp_tests tools_broker_tests tools_rabbitmq_broker_tests connector_broker_tests
test-tsan: deps
	@if [ ! -f $(BUILD_DIR)-tsan/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR)-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DR7_TSAN=ON; fi
	cmake --build $(BUILD_DIR)-tsan -j $(JOBS) --target platform_tests connector_tests tools_tests $(TSAN_BROKER)
	$(TSAN_ENV) ./$(BUILD_DIR)-tsan/platform/platform_tests --gtest_brief=1 --gtest_filter=-$(TSAN_SKIP)
	$(TSAN_ENV) ./$(BUILD_DIR)-tsan/connector/connector_tests --gtest_brief=1
	$(TSAN_ENV) ./$(BUILD_DIR)-tsan/tools/tools_tests --gtest_brief=1
	$(TSAN_ENV) ctest --test-dir $(BUILD_DIR)-tsan --output-on-failure -L broker -E NOT_BUILT --timeout 600

# libFuzzer targets of the parsers of outside input (fuzz/CMakeLists.txt),
# built with clang under AddressSanitizer and UndefinedBehaviorSanitizer.
# fuzz-smoke runs each for FUZZ_SECONDS; fuzz runs each for 10 million
# executions or 30 minutes, whichever comes first.
fuzz-build: deps
	@if [ ! -f $(FUZZ_DIR)/build.ninja ]; then \
	  cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DR7_FUZZ=ON \
	    -DCMAKE_CXX_COMPILER=$(FUZZ_CXX); fi
	cmake -S . -B $(FUZZ_DIR) -DR7_FUZZ_SECONDS=$(FUZZ_SECONDS) > /dev/null
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_all

fuzz-smoke: fuzz-build
	ctest --test-dir $(FUZZ_DIR) --output-on-failure -j $(JOBS)

fuzz: fuzz-build
	bash scripts/fuzz-long.sh $(FUZZ_DIR)

# Parsers and encoders (Google Benchmark), the end-to-end loads of CSV and
# XLSX in one table beside their peers and bounds (bench/load/table.sh; the
# single-format scripts run.sh and run_xlsx.sh show more detail), the memory
# of large JSON request bodies, then the service's HTTP front next to Go and
# nginx (bench/http; its tools are installed on first use).
bench: bench-micro bench-http

bench-micro: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DR7_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS) --target r7_bench r7-office r7-fake-server xlsx-load log_shipping_bench
	./$(BENCH_DIR)/bench/r7_bench
	bash bench/log_shipping.sh $(BENCH_DIR)
	bash bench/load/table.sh $(BENCH_DIR)
	bash bench/load/json_body.sh $(BENCH_DIR)

bench-http: deps
	@bash scripts/install-bench-deps.sh
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DR7_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS) --target r7-office
	bash bench/http/bench.sh $(BENCH_DIR)/r7-office $(BENCH_DIR)/http

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR) $(FUZZ_DIR)
