# make       install dependencies, configure and build build/talvo
# make test  the same, then run every test
# make bench run the benchmarks
# make test-asan  build with ASan and UBSan into build-asan and run every test there
# make fuzz  build the fuzz targets and run each for FUZZ_SECONDS (default 60)
# make fuzz-check  run every fuzz target over its committed corpus
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifneq ($(CI),)
CMAKE_FLAGS += -DTALVO_WERROR=ON
endif

.PHONY: all deps configure build test bench clean test-asan fuzz fuzz-check

all: build

deps:
	@tools/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@cmake --build $(BUILD) --target talvo-bare talvo-nohelp
	@bench/run

# The sanitizer run: leaks are checked at exit; a test that cannot run under a
# sanitizer (valgrind on an instrumented build) reads TALVO_SANITIZED and skips.
ASAN_BUILD ?= build-asan
test-asan:
	@TALVO_DEPS_OUT=$(ASAN_BUILD)/deps.cmake tools/deps.sh >/dev/null
	@cmake -S . -B $(ASAN_BUILD) -G Ninja $(CMAKE_FLAGS) -DTALVO_SANITIZE=address,undefined >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && TALVO_SANITIZED=1 \
	  ASAN_OPTIONS=allocator_may_return_null=1:quarantine_size_mb=16:detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

fuzz:
	@fuzz/run

fuzz-check:
	@fuzz/run --check

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
