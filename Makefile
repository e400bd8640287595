# make       install dependencies, configure and build build/talvo
# make test  the same, then run every test
# make bench run the benchmarks
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifneq ($(CI),)
CMAKE_FLAGS += -DTALVO_WERROR=ON
endif

.PHONY: all deps configure build test bench clean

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

clean:
	rm -rf $(BUILD)
