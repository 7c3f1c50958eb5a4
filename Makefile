# The README's commands. `make test` is all a fresh Debian 12 machine needs (as root).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build test run bench clean

deps:
	bash scripts/deps.sh

configure:
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo; fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps
	$(MAKE) build
	cd $(BUILD_DIR) && bash $(CURDIR)/scripts/services.sh run -- ctest --output-on-failure -j $(JOBS) --timeout 300

run: deps
	$(MAKE) build
	bash scripts/run.sh

bench: deps
	$(MAKE) build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target bench_programs
	bash bench/run.sh

clean:
	rm -rf $(BUILD_DIR)
