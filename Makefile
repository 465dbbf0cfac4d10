# Thin driver over CMake. Each build kind has its own directory.
JOBS ?= $(shell nproc)
CMAKE ?= cmake
CTEST_FLAGS ?= --output-on-failure --timeout 300 -j$(JOBS)
PREFIX ?= /usr/local

.PHONY: all build demo test sanitize sanitize-thread sanitize-address bench install clean

all: build

build:
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(CMAKE) --build build -j$(JOBS)

# Builds only what the demo needs, into the same directory as `make build`,
# and keeps the build's output in a log unless it fails.
demo:
	@mkdir -p build
	@echo "building the demo (log: build/demo-build.log)"
	@{ $(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo && \
	   $(CMAKE) --build build --target kest_demo -j$(JOBS); } > build/demo-build.log 2>&1 || \
	   { cat build/demo-build.log; exit 1; }
	@./build/examples/kest_demo

test: build
	cd build && ctest $(CTEST_FLAGS)

sanitize: sanitize-thread sanitize-address

sanitize-thread:
	$(CMAKE) -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DKEST_SANITIZE=thread
	$(CMAKE) --build build-tsan -j$(JOBS)
	cd build-tsan && ctest $(CTEST_FLAGS)

sanitize-address:
	$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKEST_SANITIZE=address
	$(CMAKE) --build build-asan -j$(JOBS)
	cd build-asan && ctest $(CTEST_FLAGS)

bench:
	$(CMAKE) -S . -B build-release -DCMAKE_BUILD_TYPE=Release
	$(CMAKE) --build build-release -j$(JOBS)
	@for b in build-release/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

# The libraries alone (no tests, benchmarks or examples), installed under PREFIX.
install:
	$(CMAKE) -S . -B build-install -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_BUILD_TESTS=OFF \
	  -DKEST_BUILD_BENCHMARKS=OFF -DKEST_BUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	$(CMAKE) --build build-install -j$(JOBS)
	$(CMAKE) --install build-install

clean:
	rm -rf build build-tsan build-asan build-release build-install
