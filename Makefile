# The README's two commands are `make run` and `make test`; both install what they need.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: deps run test bench format clean

deps:
	@scripts/install-deps

# Builds and runs vexari with the packaged demo bundle (the build directory is the bundle).
run: deps
	cmake -S . -B build/run $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXARI_BUILD_TESTS=OFF
	cmake --build build/run --target vexari vexari_bundle
	./build/run/vexari

# Every test, under AddressSanitizer and UndefinedBehaviorSanitizer.
# Tests are switched on explicitly and ctest fails when it finds none, so a build directory
# configured without them cannot pass.
test: deps
	cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVEXARI_SANITIZE=ON -DVEXARI_BUILD_TESTS=ON
	cmake --build build/test -j $(JOBS)
	ctest --test-dir build/test --output-on-failure --no-tests=error -j $(JOBS)

# Release build and the benchmarks; see docs/performance.md for how to read them.
bench: deps
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVEXARI_BUILD_TESTS=OFF -DVEXARI_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	cmake --build build/bench --target run_benchmarks

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
