# `make run` and `make test` install what is missing, build and go.
BUILD ?= build
TEST_BUILD ?= build-test
BENCH_BUILD ?= build-bench
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
# One test per processor: many tests play media in real time and wait on
# it, and more at once made them miss their time limits on two processors.
TEST_JOBS ?= $(JOBS)
CMAKE_FLAGS ?=
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c

.PHONY: deps configure build layers style format test run bench sanitize sanitize-asan sanitize-tsan clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

# What `make run` starts, and nothing of the test suite: the program with its
# page helper, the local service's relay, and the stand-in devices when asked.
PROGRAM_TARGETS = quillmoor quillmoor-helper quillmoor-local-relay $(if $(STAND_IN_DEVICES),gstquillmoorstandindevices)
build: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAM_TARGETS)

# Refuses includes against the order of layers.txt, before anything builds.
layers:
	python3 scripts/check_layers.py

# The suite builds in a folder of its own with the Test build type (see
# CMakeLists.txt); CTest's summary stays the last line printed (its timing
# line is dropped).
# The C++ tree keeps the layout of .clang-format: `make format` rewrites
# it, `make style` (part of `make test`) refuses a file that differs. The
# scripts of the web interface and the local service keep Prettier's layout
# (.prettierrc.json), checked by the suite's WebInterfaceStyle once npm has
# installed the interface's packages.
style:
	bash scripts/check_format.sh

format:
	bash scripts/check_format.sh --fix
	cd web-interface && npm run --silent format

test: deps layers style
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Test $(CMAKE_FLAGS)
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(TEST_JOBS) | grep -v '^Total Test time'

# Without a display the program cannot open its window: say how to give it one.
# The local stand-in of the service runs beside the program for as long as it
# does, with its relay (the studio's multiplayer and SFU sockets); the program
# trusts the certificate the service makes in its state folder at start.
LOCAL_SERVICE_PORT ?= 3040
LOCAL_SERVICE_STATE ?= $(BUILD)/local-service-state
# STAND_IN_DEVICES=1: the program also finds the tests' stand-in camera and
# microphone (a GStreamer plugin the build makes for the tests), for trying
# camera sources on a machine without one.
STAND_IN_DEVICES ?=
STAND_IN_ENV = $(if $(STAND_IN_DEVICES),GST_PLUGIN_PATH="$(abspath $(BUILD))/shared-lib/test-devices$${GST_PLUGIN_PATH:+:$$GST_PLUGIN_PATH}")
run: build
	@if [ -z "$${DISPLAY}$${WAYLAND_DISPLAY}" ]; then \
	  echo "No display is set. Start the program under a virtual X server:"; \
	  echo "    xvfb-run -a make run"; \
	  exit 1; \
	fi
	@state='$(abspath $(LOCAL_SERVICE_STATE))'; mkdir -p "$$state"; rm -f "$$state/service.out"; \
	  node local-service/server.mjs --port $(LOCAL_SERVICE_PORT) --state-dir "$$state" \
	    --relay ./$(BUILD)/local-service/quillmoor-local-relay > "$$state/service.out" & service=$$!; \
	  trap 'kill $$service 2>/dev/null' EXIT; \
	  until grep -q '"port"' "$$state/service.out" 2>/dev/null; do \
	    kill -0 $$service 2>/dev/null || { echo "The local service did not start (is port $(LOCAL_SERVICE_PORT) taken?)"; exit 1; }; \
	    sleep 0.2; \
	  done; \
	  QUILLMOOR_CA_FILE="$$state/ca.pem" $(STAND_IN_ENV) ./$(BUILD)/app/quillmoor

# `make bench`: every benchmark programme runs to its end, also after one of
# them failed (a programme exits non-zero when one of its benchmarks stopped
# with an error); the target fails at the end, naming those that did. A
# missed target is reported, never failed.
bench: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DQUILLMOOR_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target benchmarks
	@failed=(); for b in $(BENCH_BUILD)/*/*_bench; do \
	  echo "== $$b"; $$b || failed+=("$$b"); \
	done; \
	if [ $${#failed[@]} -gt 0 ]; then echo "Benchmarks that failed: $${failed[*]}"; exit 1; fi

# `make sanitize` (not part of `make test`): the suite under AddressSanitizer +
# UndefinedBehaviorSanitizer (leaks included), then under ThreadSanitizer, each
# in a build directory of its own. SANITIZE_TESTS narrows both runs to a CTest
# regex, e.g. make sanitize SANITIZE_TESTS='Async|Primitives|Ws'. The
# suppression files cover what the system libraries (GLib, GStreamer, Mesa,
# ...) allocate once per process or synchronise in ways the sanitizers cannot
# see; nothing of ours is listed there. Both builds use the Test build type
# (-O1, as for `make test`): the optimisation AddressSanitizer is meant for,
# and about half the compile time of -O2. The AddressSanitizer build also
# has the image decoders' fuzz targets (QUILLMOOR_FUZZ): their tests
# ImageFuzz.* try FUZZ_RUNS inputs each.
SANITIZE_TESTS ?=
FUZZ_RUNS ?= 20000
SANITIZE_JOBS ?= $(JOBS)
SANITIZE_DIR := $(CURDIR)/scripts/sanitize
SANITIZE_CTEST = ctest --output-on-failure -j $(SANITIZE_JOBS) $(if $(SANITIZE_TESTS),-R '$(SANITIZE_TESTS)')
ASAN_CXX_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g
TSAN_CXX_FLAGS := -fsanitize=thread -fno-omit-frame-pointer -g
# Each test's CTest limit under ThreadSanitizer: the page tests, which run a
# page helper and copy its frames in real time, take up to 130 s under it
# on a busy machine against 5-9 s otherwise.
TSAN_TEST_TIMEOUT ?= 600
# GLib's slice allocator hands freed blocks to other threads without going
# through malloc, so the sanitizers would keep a block's previous life (its
# last accesses, its freed state) for the next object there: ThreadSanitizer
# reports races between unrelated objects and AddressSanitizer misses uses
# after free. always-malloc gives every GLib and GStreamer object a malloc
# of its own.
SANITIZE_GLIB := G_SLICE=always-malloc
# Also in force while building: test discovery runs the test executables.
ASAN_ENV := $(SANITIZE_GLIB) ASAN_OPTIONS=detect_leaks=1:strict_init_order=1 \
  LSAN_OPTIONS=suppressions=$(SANITIZE_DIR)/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# WebKitGTK's JavaScript engine collects garbage on a thread of its own that
# stops the page's thread with a signal and waits for its answer, while the
# page's thread waits for the collector. ThreadSanitizer delivers signals
# late, from its own hooks, and the two were seen to wait for each other for
# good. Collecting on the page's thread itself needs no signal.
# ThreadSanitizer keeps, by default, every address it has found racy (the
# suppressed races too) in a list it searches one entry at a time before it
# looks at each new race. A frame handed between threads through GStreamer's
# locks or Mesa's fences, which it cannot see, races in every 8 bytes: a page
# of 1920 × 1080 adds a million entries, after which one copy of a frame took
# minutes (the lower-thirds page never reached the programme) and a page's
# sound fell behind what the page played. With halt_on_error the first report
# ends the run, so that list only ever hid real races on addresses where a
# suppressed one had been found.
TSAN_ENV := $(SANITIZE_GLIB) JSC_useConcurrentGC=false \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppress_equal_addresses=0:suppressions=$(SANITIZE_DIR)/tsan.supp:print_suppressions=0

# Both runs, even when the first finds something.
sanitize:
	$(MAKE) sanitize-asan; asan=$$?; $(MAKE) sanitize-tsan; tsan=$$?; exit $$((asan || tsan))

sanitize-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Test $(CMAKE_FLAGS) "-DCMAKE_CXX_FLAGS=$(ASAN_CXX_FLAGS)" "-DCMAKE_C_FLAGS=$(ASAN_CXX_FLAGS)" \
	  -DQUILLMOOR_FUZZ=ON -DQUILLMOOR_FUZZ_RUNS=$(FUZZ_RUNS)
	$(ASAN_ENV) cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && $(ASAN_ENV) $(SANITIZE_CTEST)

sanitize-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Test $(CMAKE_FLAGS) "-DCMAKE_CXX_FLAGS=$(TSAN_CXX_FLAGS)" "-DCMAKE_C_FLAGS=$(TSAN_CXX_FLAGS)" -DQUILLMOOR_TEST_TIMEOUT=$(TSAN_TEST_TIMEOUT)
	$(TSAN_ENV) cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && $(TSAN_ENV) $(SANITIZE_CTEST)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(BENCH_BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
