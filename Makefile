# The two commands: `make run` and `make test`. Both install what is missing
# first, so they work alone on a fresh Debian machine.
JOBS ?= $(shell nproc)
PRESET ?= default
BUILD_DIR ?= build

# ccache hits across clones: paths below the repository are rewritten relative.
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: all deps configure build run test bench fuzz clean

all: build

deps:
	@./scripts/install-deps

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake --preset $(PRESET) >/dev/null; fi

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	@./scripts/run

test: build
	@if [ -x scripts/test-setup ]; then ./scripts/test-setup; fi
	@./scripts/test

bench: build
	@./scripts/bench

# The backend's fuzz targets under clang and libFuzzer, in build-fuzz/:
# FUZZ_SECONDS each (default 60), FUZZ_TARGET for one, FUZZ_JOBS side by side.
fuzz:
	@./scripts/install-deps --fuzz
	@./scripts/fuzz

clean:
	rm -rf $(BUILD_DIR)
