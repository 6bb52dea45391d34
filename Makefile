# `make run` and `make test` install what is missing, build and go.
BUILD ?= build
BENCH_BUILD ?= build-bench
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build test run bench clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	./$(BUILD)/app/quillmoor

bench: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DQUILLMOOR_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target benchmarks
	for b in $(BENCH_BUILD)/*/*_bench; do $$b; done

clean:
	rm -rf $(BUILD) $(BENCH_BUILD)
