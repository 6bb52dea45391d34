# `make run` and `make test` install what is missing, build and go.
BUILD ?= build
BENCH_BUILD ?= build-bench
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c

.PHONY: deps configure build layers test run bench clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Refuses includes against the order of layers.txt, before anything builds.
layers:
	python3 scripts/check_layers.py

# CTest's summary stays the last line printed (its timing line is dropped).
test: deps layers build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) | grep -v '^Total Test time'

run: build
	./$(BUILD)/app/quillmoor

bench: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DQUILLMOOR_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target benchmarks
	for b in $(BENCH_BUILD)/*/*_bench; do $$b; done

clean:
	rm -rf $(BUILD) $(BENCH_BUILD)
