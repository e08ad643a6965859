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

# The test run installs the Python requirements itself, while the engine compiles.
test:
	@scripts/setup --system
	@scripts/run-tests $(BUILD)

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

integration: build
	QUARRY_BUILD_DIR=$(BUILD) .venv/bin/python -m pytest tests/integration

# The demo needs the module alone.
demo: setup
	@QUARRY_TARGETS=_quarry scripts/build $(BUILD)
	@QUARRY_BUILD_DIR=$(BUILD) .venv/bin/python scripts/demo.py

# The C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer, and the
# thread-heavy ones under ThreadSanitizer (their trees build the test binary alone).
sanitize: setup
	@QUARRY_TARGETS=quarry_tests scripts/build build/asan -DQUARRY_SANITIZE=ON -DCMAKE_UNITY_BUILD=ON
	cd build/asan && ctest --output-on-failure -j $(JOBS)

tsan: setup
	@QUARRY_TARGETS=quarry_tests scripts/build build/tsan -DQUARRY_TSAN=ON -DCMAKE_UNITY_BUILD=ON
	cd build/tsan && ctest --output-on-failure -j $(JOBS)

# The benchmarks are built here only.
bench: build
	@QUARRY_TARGETS="all quarry_benches" scripts/build $(BUILD)
	@QUARRY_BUILD_DIR=$(BUILD) .venv/bin/python bench/run.py

clean:
	rm -rf build
