# Thin entry points: set-up, build, test, run. CMakePresets.json holds the real configuration.
SHELL := /bin/bash
PRESET ?= default
JOBS ?= $(shell nproc)

# Cache keys independent of the checkout folder, so a fresh clone elsewhere hits the cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: setup configure build test test-asan test-tsan run release clean

setup:
	@scripts/setup

configure: setup
	@[ -f build/$(PRESET)/build.ninja ] || cmake --preset $(PRESET)

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

# The sanitizer run goes first so that ctest's summary of the full suite ends the output.
test: setup
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory build PRESET=default
	@ctest --preset default -j $(JOBS)

test-asan:
	@$(MAKE) --no-print-directory build PRESET=asan
	@ctest --preset asan -j $(JOBS) -L sanitize

# The thread sanitizer over the suites that exercise threads (not part of CI). Reports whose
# whole stack lies in uninstrumented system libraries are suppressed in tests/tsan.supp.
test-tsan:
	@$(MAKE) --no-print-directory build PRESET=tsan
	@ctest --preset tsan -j $(JOBS) -L sanitize

run: build
	@scripts/run_demo build/$(PRESET)/demo

# The shipped build (build/release/demo): whole-program optimisation from a profile of the
# benchmark scripts. Slow (no compiler cache, two full builds), so not part of `make test`.
release: setup
	@JOBS=$(JOBS) scripts/build-release

clean:
	rm -rf build
