# quarry: `make demo` runs the demo, `make test` runs every test. Both set the
# machine up first (scripts/setup is idempotent).
BUILD ?= build/release
JOBS ?= $(shell nproc)

.PHONY: all setup build test unit integration demo sanitize tsan bench clean

all: build

setup:
	@scripts/setup

build: setup
	@scripts/build $(BUILD)

test: setup
	@scripts/run-tests $(BUILD)

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

integration: build
	QUARRY_BUILD_DIR=$(BUILD) .venv/bin/python -m pytest tests/integration

demo: build
	@QUARRY_BUILD_DIR=$(BUILD) .venv/bin/python scripts/demo.py

# The C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer, and under ThreadSanitizer.
sanitize: setup
	@scripts/build build/asan -DQUARRY_SANITIZE=ON
	cd build/asan && ctest --output-on-failure -j $(JOBS)

tsan: setup
	@scripts/build build/tsan -DQUARRY_TSAN=ON
	cd build/tsan && ctest --output-on-failure -j $(JOBS)

bench: build
	@QUARRY_BUILD_DIR=$(BUILD) .venv/bin/python bench/run.py

clean:
	rm -rf build
