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

.PHONY: all deps configure build test demo clean bench

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

demo: build
	@scripts/demo $(BUILD_DIR) $(PORT) $(FORGE_PORT)

clean:
	rm -rf $(BUILD_DIR)
