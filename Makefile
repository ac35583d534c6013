# The two commands that do everything on a fresh Debian machine:
#   make demo   runs the service on its embedded default
#   make test   builds and passes the tests
# Both install what is missing first.

BUILD_TYPE ?= Release
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PORT ?= 8080
FORGE_PORT ?= 3000
CTEST_ARGS ?=

.PHONY: all deps test-deps configure build test demo clean bench sanitize fuzz

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The browser test of the sample documentation needs Chromium.
TEST_PACKAGES ?= chromium

test-deps:
	@scripts/install-deps $(TEST_PACKAGES)

test: test-deps build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# Builds only the two programs it runs (scripts/demo); SAMPLE_ROOT=DIR serves
# another folder of OWNER/REPO directories.
demo: configure
	@scripts/demo $(BUILD_DIR) $(PORT) $(FORGE_PORT)

# Load benchmark beside nginx anchors, about 9 minutes (loopback only; it
# installs nginx and wrk). BENCH_ARGS=--quick gives a short run.
bench: configure
	@cmake --build $(BUILD_DIR) --target forgedocs
	@bench/load/run --service $(BUILD_DIR)/forgedocs $(BENCH_ARGS)

# The test suite under AddressSanitizer + UndefinedBehaviorSanitizer and
# ThreadSanitizer (separate build directories); SANITIZE=asan or tsan picks one.
SANITIZE ?= all
sanitize:
	@scripts/ci-sanitizers $(SANITIZE)

# Every libFuzzer target for FUZZ_SECONDS each (clang 16, installed if missing).
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/ci-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR)
