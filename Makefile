# The two commands: `make run` and `make test`. Both install what is missing
# first, so they work alone on a fresh Debian machine.
JOBS ?= $(shell nproc)
PRESET ?= default
BUILD_DIR ?= build

# ccache hits across clones: paths below the repository are rewritten relative.
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: all deps configure build run test bench clean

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

clean:
	rm -rf $(BUILD_DIR)
