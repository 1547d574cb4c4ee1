# The front door: short commands for what the README promises.
FUZZ_RUNS ?= 200000
JOBS ?= $(shell nproc)

.PHONY: all deps build asan-build demo demo-mqtt demo-web package bench test test-plain test-asan test-fuzz format clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# The program wired to the simulated relay board.
demo: build
	scripts/demo build/default

# The board service vostemd on MQTT with the simulated board and a private mosquitto; needs no display.
demo-mqtt: build
	scripts/demo-mqtt build/default

# The board service vostemd with its web page only, on 127.0.0.1, and the simulated board.
demo-web: build
	scripts/demo-web build/default

# A Debian package in build/package, built in a tree of its own without the tests, with the
# hardening flags Debian builds with, then checked as a distribution would check it.
DEB_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
package: deps
	cmake --preset package \
	  -DCMAKE_CXX_FLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)"
	cmake --build --preset package -j $(JOBS)
	rm -f build/package/*.deb
	cpack --preset package
	scripts/check-package build/package

# Every speed and memory figure beside its baseline from the same run, then the whole table;
# fails when any figure missed its goal.
bench: deps
	cmake --preset default -DVOSTEM_BENCH=ON
	cmake --build --preset default -j $(JOBS)
	bench/run-all build/default

test-plain: build
	ctest --preset default -j $(JOBS)

# The sanitizer build (clang) holds the fuzz targets too: test-asan runs its test suites,
# test-fuzz its bounded fuzzing runs.
asan-build: deps
	cmake --preset asan -DVOSTEM_FUZZ_RUNS=$(FUZZ_RUNS)
	cmake --build --preset asan -j $(JOBS)

test-asan: asan-build
	ctest --preset asan -j $(JOBS) -E '^fuzz/'

test-fuzz: asan-build
	ctest --preset asan -j $(JOBS) -R '^fuzz/'

# Every test, the same suite under the sanitizers and a bounded run of every fuzz target, in
# one CTest run over the two builds; ends with the time each phase took.
test:
	scripts/run-tests $(FUZZ_RUNS) $(JOBS)

format: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
