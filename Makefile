# `make help` prints the lines below that begin with "##".
## Targets:
##   make demo        build vorn-mcp and run it against a sample library
##   make demo-app    the application's whole flow on real backends, one line per step
##   make probe       build vorn-probe, which shows what meeting detection sees
##   make test        install what is missing, build everything, run every test
##   make install     install vorn-mcp and vorn-probe into PREFIX (with sudo when needed)
##   make uninstall   remove what make install put into PREFIX
##   make bench       build the benchmarks into BUILD-bench
##   make fuzz        build the fuzz targets with clang and sanitizers, run each FUZZ_SECONDS
##   make fuzz-smoke  the same, a few seconds per target (CI)
##   make sanitize    the audio and platform tests under ThreadSanitizer, then under
##                    AddressSanitizer with UBSan and LeakSanitizer (sanitize-tsan, sanitize-asan)
##   make clean       remove the build folders
## Variables:
##   JOBS=n           compile jobs (default: the number of processors)
##   PREFIX=dir       where make install puts the programs (default /usr/local)
##   DESTDIR=dir      a staging root put before PREFIX (packaging)
##   BUILD=dir        the build folder (default build)
##   BUILD_TYPE=type  CMake build type (default Release)
##   SANITIZE_TEST_JOBS=n  tests run at once by make sanitize (default 2)
##   CMAKE_FLAGS=...  more -D options for CMake
##   DEMO_APP_FLAGS=--verbose   every detail of each step of make demo-app
BUILD ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
# Which packages scripts/install-deps installs (demo, demo-app or test): each target
# installs what it needs, and what runs first installs for what it runs.
DEPS ?= test

.PHONY: all help deps configure build test check-layers check-file-opens demo demo-app probe programs \
        install uninstall bench fuzz fuzz-build fuzz-smoke sanitize sanitize-tsan sanitize-asan e2e-deps clean

all: build

help:
	@sed -n 's/^## \{0,1\}//p' $(firstword $(MAKEFILE_LIST))

deps:
	@bash scripts/install-deps $(DEPS)

# Every target shares one build folder with the same flags (warnings are errors in the
# project's own code in every build, CMakeLists.txt), so none rebuilds what another built.
configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(WERROR_FLAG) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: check-layers check-file-opens build e2e-deps
	@cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

# Every #include of the core against the layer table (cmake/Layers.txt).
check-layers:
	@bash scripts/check-layers

# No code outside the platform file layer opens a file by its path itself.
check-file-opens:
	@bash scripts/check-file-opens

# The pinned MCP clients of the end-to-end tests, from the lock file, when missing or stale.
E2E := tests/e2e
e2e-deps: deps
	@if command -v npm >/dev/null 2>&1 && { [ ! -f $(E2E)/node_modules/.package-lock.json ] || \
	    [ $(E2E)/package-lock.json -nt $(E2E)/node_modules/.package-lock.json ]; }; then \
	  cd $(E2E) && npm ci --no-audit --no-fund --loglevel=error || { \
	    echo "e2e-deps: npm could not install the pinned MCP clients (its messages are above):" \
	         "check the network, a proxy (HTTPS_PROXY) and the registry (npm config get registry)" >&2; exit 1; }; fi

# A sample library in the build folder, then a scripted MCP session against vorn-mcp;
# builds only the two programs it runs.
demo: DEPS := demo
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target vorn-demo vorn-mcp
	@$(BUILD)/mcp-server/vorn-demo $(BUILD)/demo-library $(BUILD)/mcp-server/vorn-mcp

# A meeting detected, recorded, transcribed, summarised, served, exported and deleted on a
# private sound server; the library stays in $(BUILD)/demo-app-library for vorn-mcp.
# Builds vorn-probe too. DEMO_APP_FLAGS=--verbose prints every detail of each step.
demo-app: DEPS := demo-app
demo-app: configure
	@cmake --build $(BUILD) -j $(JOBS) --target vorn-demo-app vorn-mcp vorn-probe
	@$(BUILD)/tests/e2e/vorn-demo-app $(DEMO_APP_FLAGS) $(BUILD) $(BUILD)/mcp-server/vorn-mcp

# The two programs make install installs.
probe programs: DEPS := demo
probe programs: configure
	@cmake --build $(BUILD) -j $(JOBS) --target vorn-mcp vorn-probe

# The build runs as the user; only the copy (and the removal) asks for sudo, when the
# destination is not the user's to write. The list of what was installed is kept with it
# (share/vorn/install_manifest.txt), so uninstall needs no build folder.
AS_ROOT = $(shell d="$(DESTDIR)$(PREFIX)"; while [ ! -e "$$d" ]; do d=$$(dirname "$$d"); done; \
                  [ -w "$$d" ] || [ "$$(id -u)" -eq 0 ] || echo sudo)
install: programs
	@rm -f $(BUILD)/install_manifest.txt
	@$(AS_ROOT) env DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

uninstall:
	@$(AS_ROOT) bash scripts/uninstall "$(DESTDIR)" "$(PREFIX)"

# Every fuzz target (fuzz/CMakeLists.txt) under clang with AddressSanitizer and UBSan, in a
# build of its own that holds only the layers the targets link.
FUZZ_BUILD ?= $(BUILD)-fuzz
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 5
fuzz-build: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DVORN_BUILD_TESTS=OFF \
	  -DVORN_BUILD_FUZZ=ON -DVORN_SANITIZE=address,undefined,fuzzer-no-link \
	  -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=undefined >/dev/null
	@cmake --build $(FUZZ_BUILD) --target vorn-fuzz-all -j $(JOBS)

fuzz-smoke: fuzz-build
	@bash scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS)

fuzz: fuzz-build
	@bash scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The audio and platform tests, where the threads are, under each sanitizer in a build of its
# own that holds only those test areas (and the layers they link): the Release flags of
# every other build, so the code checked is the code shipped and warnings stay errors, with
# line tables for the reports' frames. scripts/run-sanitized fails on a failed test or any
# report, and counts them.
SANITIZE_AREAS ?= audio;platform
SANITIZE_TEST_JOBS ?= 2
SANITIZE_FLAGS = -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-g1 -DCMAKE_CXX_FLAGS=-g1 \
                 -DVORN_TEST_AREAS="$(SANITIZE_AREAS)" $(CMAKE_FLAGS)
# The halves run one after the other whatever -j make is given: side by side they would
# double the compile jobs and run two sets of sound-server tests at once, whose real-time
# checks then miss their bounds. A failed half stops it, as a failed prerequisite would.
sanitize:
	@$(MAKE) --no-print-directory sanitize-tsan
	@$(MAKE) --no-print-directory sanitize-asan

sanitize-tsan: deps
	@cmake -S . -B $(BUILD)-tsan -G Ninja $(SANITIZE_FLAGS) -DVORN_SANITIZE=thread >/dev/null
	@cmake --build $(BUILD)-tsan --target vorn-tests -j $(JOBS)
	@SANITIZE_TEST_JOBS=$(SANITIZE_TEST_JOBS) bash scripts/run-sanitized $(BUILD)-tsan thread

sanitize-asan: deps
	@cmake -S . -B $(BUILD)-asan -G Ninja $(SANITIZE_FLAGS) -DVORN_SANITIZE=address,undefined >/dev/null
	@cmake --build $(BUILD)-asan --target vorn-tests -j $(JOBS)
	@SANITIZE_TEST_JOBS=$(SANITIZE_TEST_JOBS) bash scripts/run-sanitized $(BUILD)-asan address

bench: deps
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCH=ON -DVORN_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(FUZZ_BUILD) $(BUILD)-tsan $(BUILD)-asan
