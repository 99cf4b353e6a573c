# make test   install what is missing, configure, build, run every test
# make demo   build and run the server against a sample library
# make demo-app   the application's whole flow on real backends, one line per step
# make bench  build the benchmarks
# make fuzz   build the fuzz targets with clang and sanitizers and run each for FUZZ_SECONDS
# make fuzz-smoke   the same, a few seconds per target (CI)
BUILD ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test check-layers check-file-opens demo demo-app bench fuzz fuzz-build fuzz-smoke e2e-deps clean

all: build

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(WERROR_FLAG) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# A warning in the project's own code fails the test build (the option stays on in the
# build folder's cache afterwards; third-party code keeps its own flags).
test: WERROR_FLAG := -DVORN_WERROR=ON
test: check-layers check-file-opens build e2e-deps
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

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
	  cd $(E2E) && npm ci --no-audit --no-fund --loglevel=error; fi

# A sample library in the build folder, then a scripted MCP session against vorn-mcp;
# builds only the two programs it runs.
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target vorn-demo vorn-mcp
	@$(BUILD)/mcp-server/vorn-demo $(BUILD)/demo-library $(BUILD)/mcp-server/vorn-mcp

# A meeting detected, recorded, transcribed, summarised, served, exported and deleted on a
# private sound server; the library stays in $(BUILD)/demo-app-library for vorn-mcp.
# DEMO_APP_FLAGS=--verbose prints every detail of each step.
demo-app: configure
	@cmake --build $(BUILD) -j $(JOBS) --target vorn-demo-app vorn-mcp
	@$(BUILD)/tests/e2e/vorn-demo-app $(DEMO_APP_FLAGS) $(BUILD) $(BUILD)/mcp-server/vorn-mcp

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

bench: deps
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCH=ON -DVORN_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(FUZZ_BUILD)
