# Thin driver over CMake. Each build kind has its own directory.
JOBS ?= $(shell nproc)
CMAKE ?= cmake
CTEST_FLAGS ?= --output-on-failure --timeout 300 -j$(JOBS)
PREFIX ?= /usr/local

.PHONY: all build demo test stress soak sanitize sanitize-thread sanitize-address bench bench-check bench-build install docs clean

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

# The stress driver (stress/): `make stress` runs its short forms, as `make
# test`, `make sanitize` and CI do in each build (ctest label stress);
# `make soak` runs the mix for 10 minutes, then each scenario at full size.
# SEED=N replays a run (the driver prints the seed of every run).
SOAK_SECONDS ?= 600
STRESS_SEED = $(if $(SEED),--seed $(SEED))

stress: build
	cd build && ctest $(CTEST_FLAGS) -L stress

soak: build
	./build/stress/kest_stress --scenario mix --seconds $(SOAK_SECONDS) --ops 1000000000 $(STRESS_SEED)
	for s in forks signals natives; do ./build/stress/kest_stress --scenario $$s $(STRESS_SEED) || exit 1; done

sanitize: sanitize-thread sanitize-address

sanitize-thread:
	$(CMAKE) -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DKEST_SANITIZE=thread
	$(CMAKE) --build build-tsan -j$(JOBS)
	cd build-tsan && ctest $(CTEST_FLAGS)

sanitize-address:
	$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKEST_SANITIZE=address
	$(CMAKE) --build build-asan -j$(JOBS)
	cd build-asan && ctest $(CTEST_FLAGS)

# `make bench` measures and prints the comparison table (bench/table.py); it
# exits 0 whatever the figures. `make bench-check` exits non-zero when a
# figure misses its target by more than its noise allowance. FULL=1 runs the
# long fairness and preemption runs. Run as root, both install the Ruby peer
# (Debian package ruby) when it is missing, unless KEST_BENCH_NO_INSTALL=1.
BENCH_FLAGS = $(if $(FULL),--full)

bench: bench-build
	python3 bench/table.py --build build-release $(BENCH_FLAGS)

bench-check: bench-build
	python3 bench/table.py --build build-release --check $(BENCH_FLAGS)

bench-build:
	@if ! command -v ruby >/dev/null 2>&1 && [ "$$(id -u)" = 0 ] && [ -z "$(KEST_BENCH_NO_INSTALL)" ] \
	    && command -v apt-get >/dev/null 2>&1; then \
	  echo "installing the Ruby peer (Debian package ruby)"; \
	  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ruby >/dev/null; } \
	    || echo "Ruby could not be installed: its rows are printed as skipped"; \
	fi
	$(CMAKE) -S . -B build-release -DCMAKE_BUILD_TYPE=Release
	$(CMAKE) --build build-release -j$(JOBS)

# The libraries alone (no tests, benchmarks or examples), installed under PREFIX.
install:
	$(CMAKE) -S . -B build-install -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_BUILD_TESTS=OFF \
	  -DKEST_BUILD_BENCHMARKS=OFF -DKEST_BUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	$(CMAKE) --build build-install -j$(JOBS)
	$(CMAKE) --install build-install

# The API reference (build/docs/html), from the public headers; an undocumented
# public name fails it.
docs:
	@mkdir -p build
	KEST_VERSION=$$(sed -n 's/^project(kest_threads VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt) doxygen docs/Doxyfile
	@echo "API reference: build/docs/html/index.html"

clean:
	rm -rf build build-tsan build-asan build-release build-install
