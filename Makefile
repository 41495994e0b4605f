# The two set-up commands: `make run` and `make test`.
JOBS      ?= $(shell nproc)
RELEASE   ?= build/release
TESTBUILD ?= build/test
WERROR    ?= $(if $(NUPI_WERROR),$(NUPI_WERROR),OFF)
CMAKE_COMMON = -UNUPI_COMPONENTS -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUPI_WERROR=$(WERROR)

.PHONY: run test deps build-release build-test clean

deps:
	@scripts/install-deps

build-release: deps
	cmake -S . -B $(RELEASE) $(CMAKE_COMMON) -DNUPI_TESTING=OFF
	cmake --build $(RELEASE) -j $(JOBS)

build-test: deps
	cmake -S . -B $(TESTBUILD) $(CMAKE_COMMON) -DNUPI_TESTING=ON
	cmake --build $(TESTBUILD) -j $(JOBS)

run: build-release
	$(RELEASE)/src/nupi

test: build-test
	# Tests against real servers and displays get one more try when the
	# machine is loaded; a second failure fails the run.
	cd $(TESTBUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900 --repeat until-pass:2

clean:
	rm -rf build
