# The README's commands. `make test` is all a fresh Debian 12 machine needs (as root).
BUILD_DIR ?= build
# Benchmarks measure a build of their own with the engine at -O2 (the default build uses -O1).
BENCH_BUILD_DIR ?= build-bench
# `make fuzz` (clang, libFuzzer) and `make sanitize` build in folders of their own.
FUZZ_BUILD_DIR ?= build-fuzz
SANITIZE_BUILD_DIR ?= build-sanitize
JOBS ?= $(shell nproc)
# Tests run twice as many at a time as there are cores: most of their time is spent waiting for
# the engine, the servers and the browser (the suite uses about a third of the CPU it is given),
# and every test is written to pass on a loaded machine.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

.PHONY: deps configure build test run bench fuzz sanitize format clean

deps:
	bash scripts/deps.sh

configure:
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo; fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps
	$(MAKE) build
	cd $(BUILD_DIR) && bash $(CURDIR)/scripts/services.sh run -- ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

# Only what the run starts (engine, model stand-in, vec0.so beside them) and the CLI to talk to it.
RUN_TARGETS = mnera-engine mnera-model-standin vec0 mnera

run: deps
	$(MAKE) configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(RUN_TARGETS)
	bash scripts/run.sh

bench: deps
	@if [ ! -f $(BENCH_BUILD_DIR)/build.ninja ]; then cmake -S . -B $(BENCH_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"; fi
	cmake --build $(BENCH_BUILD_DIR) -j $(JOBS) --target bench_programs
	BUILD_DIR=$(BENCH_BUILD_DIR) bash scripts/services.sh run -- bash bench/run.sh

# Each fuzz target for FUZZ_SECONDS (default 60), FUZZ_JOBS (default 1) at a time, with per-target
# limits on time and memory (FUZZ_TARGETS: some of them; see scripts/fuzz.sh and fuzz/README.md).
fuzz: deps
	FUZZ_BUILD_DIR=$(FUZZ_BUILD_DIR) JOBS=$(JOBS) bash scripts/fuzz.sh

# The whole suite once with AddressSanitizer (leak checks on) and UndefinedBehaviorSanitizer.
sanitize: deps
	SANITIZE_BUILD_DIR=$(SANITIZE_BUILD_DIR) JOBS=$(JOBS) bash scripts/sanitize.sh

# The project's own C++ sources, formatted by the root .clang-format (`make test` checks them).
format:
	bash scripts/format.sh

clean:
	rm -rf $(BUILD_DIR) $(BENCH_BUILD_DIR) $(FUZZ_BUILD_DIR) $(SANITIZE_BUILD_DIR)
