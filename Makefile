# Thin driver over CMake. Each build kind has its own directory.
JOBS ?= $(shell nproc)
CMAKE ?= cmake
CTEST_FLAGS ?= --output-on-failure --timeout 300 -j$(JOBS)
PREFIX ?= /usr/local
# The packages of tests, benchmarks and docs: .ci/deps lists them, installs
# what is missing when run as root with apt-get, and otherwise names it.
DEPS = bash .ci/deps
# Tests and benchmarks in `make build`: AUTO builds them where their
# packages are installed; the targets that run the tests ask for ON, which
# fails on a missing package.
TESTS ?= AUTO
BENCHMARKS ?= AUTO
# Extra configure arguments for every build below (CI hides packages with them).
CMAKE_ARGS ?=

.PHONY: all build demo test stress soak sanitize sanitize-thread sanitize-address bench bench-check bench-build install docs clean

all: build

build:
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_BUILD_TESTS=$(TESTS) \
	  -DKEST_BUILD_BENCHMARKS=$(BENCHMARKS) $(CMAKE_ARGS)
	$(CMAKE) --build build -j$(JOBS)

# Builds only what the demo needs (cmake, make and a C++ compiler: it looks
# for no test or benchmark package), into DEMO_BUILD (the directory of `make
# build` unless set), and keeps the build's output in a log unless it fails.
DEMO_BUILD ?= build
demo:
	@mkdir -p $(DEMO_BUILD)
	@echo "building the demo (log: $(DEMO_BUILD)/demo-build.log)"
	@{ $(CMAKE) -S . -B $(DEMO_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_BUILD_TESTS=OFF \
	     -DKEST_BUILD_BENCHMARKS=OFF $(CMAKE_ARGS) && \
	   $(CMAKE) --build $(DEMO_BUILD) --target kest_demo -j$(JOBS); } > $(DEMO_BUILD)/demo-build.log 2>&1 || \
	   { cat $(DEMO_BUILD)/demo-build.log; exit 1; }
	@./$(DEMO_BUILD)/examples/kest_demo

test:
	@$(DEPS) test
	@$(MAKE) --no-print-directory build TESTS=ON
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
	@$(DEPS) test
	$(CMAKE) -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DKEST_SANITIZE=thread -DKEST_BUILD_TESTS=ON $(CMAKE_ARGS)
	$(CMAKE) --build build-tsan -j$(JOBS)
	cd build-tsan && ctest $(CTEST_FLAGS)

sanitize-address:
	@$(DEPS) test
	$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKEST_SANITIZE=address -DKEST_BUILD_TESTS=ON $(CMAKE_ARGS)
	$(CMAKE) --build build-asan -j$(JOBS)
	cd build-asan && ctest $(CTEST_FLAGS)

# `make bench` measures and prints the comparison table (bench/table.py); it
# exits 0 whatever the figures. `make bench-check` exits non-zero when a
# figure misses its target by more than its noise allowance. FULL=1 runs the
# long fairness and preemption runs. Run as root, both install what is
# missing (Google Benchmark, Python, and the Ruby peer, whose rows are
# printed as skipped without it), unless KEST_BENCH_NO_INSTALL=1.
BENCH_FLAGS = $(if $(FULL),--full)

bench: bench-build
	python3 bench/table.py --build build-release $(BENCH_FLAGS)

bench-check: bench-build
	python3 bench/table.py --build build-release --check $(BENCH_FLAGS)

bench-build:
	@$(if $(KEST_BENCH_NO_INSTALL),KEST_DEPS_NO_INSTALL=1) $(DEPS) bench
	$(CMAKE) -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKEST_BUILD_BENCHMARKS=ON $(CMAKE_ARGS)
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
	@$(DEPS) docs
	@mkdir -p build
	KEST_VERSION=$$(sed -n 's/^project(kest_threads VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt) doxygen docs/Doxyfile
	@echo "API reference: build/docs/html/index.html"

clean:
	rm -rf build build-tsan build-asan build-release build-install build-bare build-clang
