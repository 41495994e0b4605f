# The two set-up commands: `make run` and `make test`.
JOBS      ?= $(shell nproc)
RELEASE   ?= build/release
TESTBUILD ?= build/test
ASAN      ?= build/asan
# The fuzz targets under AFL++'s GCC plugin with the sanitizers; `make fuzz`
# runs each for FUZZ_TIME seconds.
FUZZ      ?= build/fuzz
FUZZ_TIME ?= 600
# `make run`: the release program built against a local stand-in of the
# product's servers on this loopback port (scripts/standin).
RUN       ?= build/run
RUN_PORT  ?= 47480
WERROR    ?= $(if $(NUPI_WERROR),$(NUPI_WERROR),OFF)
# The speech model is data beside the tree, linked in when it is there.
YAMNET    ?= $(wildcard $(CURDIR)/../shared/models/yamnet.onnx)
# Debug info: none in the plain trees (tests name their own files and
# lines); line tables, compressed, where sanitizer reports and fuzz crashes
# need functions, files and lines. With full debug info the five trees of
# `make test` took 27 GB. DEBUG_INFO=-g for a debugger.
DEBUG_INFO     ?= -g0
SAN_DEBUG_INFO ?= -g1 -gz
# CMAKE_EXTRA: further cache settings of one's own.
CMAKE_EXTRA ?=
cmake_common = -UNUPI_COMPONENTS -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUPI_WERROR=$(WERROR) \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 $(1) -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $(1) -DNDEBUG" \
  -DNUPI_YAMNET_MODEL=$(YAMNET) $(CMAKE_EXTRA)
CMAKE_COMMON = $(call cmake_common,$(DEBUG_INFO))
CMAKE_SAN    = $(call cmake_common,$(SAN_DEBUG_INFO))

# A sanitizer report stops the program and fails its test. Leaks that lie
# wholly inside system libraries are listed, with why, in one file.
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0

.PHONY: run test fuzz deps packages build-release build-run build-test build-asan build-fuzz clean

deps:
	@scripts/install-deps

build-release: deps
	cmake -S . -B $(RELEASE) $(CMAKE_COMMON) -DNUPI_TESTING=OFF
	cmake --build $(RELEASE) -j $(JOBS)

# The .deb and the .rpm of the release tree, beside it.
packages: build-release
	cd $(RELEASE) && cpack

build-test: deps
	cmake -S . -B $(TESTBUILD) $(CMAKE_COMMON) -DNUPI_TESTING=ON
	cmake --build $(TESTBUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN) $(CMAKE_SAN) -DNUPI_TESTING=ON -DNUPI_SANITIZE=ON
	env $(SANITIZER_ENV) cmake --build $(ASAN) -j $(JOBS)

build-fuzz: deps
	tests/fuzz/afl/setup $(FUZZ)/afl
	cmake -S . -B $(FUZZ) $(CMAKE_SAN) -DNUPI_TESTING=OFF -DNUPI_SANITIZE=ON -DNUPI_FUZZ=ON \
	  -DCMAKE_C_COMPILER=$(abspath $(FUZZ))/afl/afl-cc -DCMAKE_CXX_COMPILER=$(abspath $(FUZZ))/afl/afl-c++
	cmake --build $(FUZZ) -j $(JOBS) --target fuzz_all

fuzz: build-fuzz
	JOBS=$(JOBS) tests/fuzz/fuzz-all $(FUZZ) $(FUZZ_TIME)

# The release configuration with its API base naming the stand-in; packaged
# builds name the real server the same way (-DNUPI_API_BASE=...).
build-run: deps
	cmake -S . -B $(RUN) $(CMAKE_COMMON) -DNUPI_TESTING=OFF -DNUPI_API_BASE=http://127.0.0.1:$(RUN_PORT)
	cmake --build $(RUN) -j $(JOBS)

# The demo's data stays in its own folders, apart from an installed nupi's.
RUN_HOME = $(abspath $(RUN))/home
run: build-run
	@mkdir -p $(RUN_HOME)/data $(RUN_HOME)/cache $(RUN_HOME)/state
	scripts/standin --port $(RUN_PORT) --demo-keep $(RUN_HOME)/standin -- env XDG_DATA_HOME=$(RUN_HOME)/data \
	  XDG_CACHE_HOME=$(RUN_HOME)/cache XDG_STATE_HOME=$(RUN_HOME)/state $(RUN)/src/nupi

# The release tree is built too: a test checks it carries no test hooks;
# so is make run's, whose stand-in a test records against.
test: build-test build-release build-run build-asan build-fuzz
	JOBS=$(JOBS) scripts/run-tests $(TESTBUILD)
	env $(SANITIZER_ENV) JOBS=$(JOBS) scripts/run-tests $(ASAN) 'unit|net|display|e2e|fuzz'
	JOBS=$(JOBS) scripts/run-tests $(FUZZ) fuzz

clean:
	rm -rf build
