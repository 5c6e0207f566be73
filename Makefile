# The README's two commands are `make run` and `make test`; both install what they need.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: deps run test test-tsan fuzz bench package format clean

deps:
	@scripts/install-deps

# Builds vexari (and its desktop module) and runs the protected-playback demo: a token-checking
# origin and vexari playing its stream in a window (headless without a display), with a
# random proxy key made for the run (scripts/vexari-demo).
run: deps
	cmake -S . -B build/run $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXARI_BUILD_TESTS=OFF
	cmake --build build/run --target vexari vexari_bundle
	scripts/vexari-demo build/run

# Every test, under AddressSanitizer and UndefinedBehaviorSanitizer.
# Tests are switched on explicitly and ctest fails when it finds none, so a build directory
# configured without them cannot pass.
test: deps
	cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVEXARI_SANITIZE=ON -DVEXARI_BUILD_TESTS=ON
	cmake --build build/test -j $(JOBS)
	ctest --test-dir build/test --output-on-failure --no-tests=error -j $(JOBS)

# The tests that exercise queues, the runtime's thread hops, the proxy and the store, under
# ThreadSanitizer. Its options (suppressions in tests/sanitizers/tsan.supp, and the engine's
# collector on the script thread) come with the build: cmake/VexariTesting.cmake sets them for
# ctest. The tests run are those labelled "tsan" in their CMakeLists (the threaded unit tests,
# and e2e_proxy_faults and e2e_proxy_hostile, which drive proxy_server built here under the
# same sanitizer with faulty origins, malformed and hostile requests and slow clients while
# players fetch).
test-tsan: deps
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXARI_TSAN=ON -DVEXARI_BUILD_TESTS=ON
	cmake --build build/tsan -j $(JOBS) --target tsan_tests
	ctest --test-dir build/tsan --output-on-failure --no-tests=error -j $(JOBS) -L tsan

# The libFuzzer targets in fuzz/, each for FUZZ_SECONDS on its seed corpus (new inputs go
# to build/fuzz/corpus/, crashes to build/fuzz/artifacts/), with the build's sanitizer
# options (build/fuzz/sanitizer-env). Bounded per input in time and
# memory. A crash fails the target; copy its input into fuzz/crashers/<target>/.
FUZZ_SECONDS ?= 60
# A fixed seed makes a run repeatable: the same inputs in the same order (CI uses one).
FUZZ_SEED ?= 0
FUZZERS := envelope_fuzz property_list_fuzz script_values_fuzz link_message_fuzz playlist_rewrite_fuzz \
           proxy_target_fuzz
fuzz: deps
	@scripts/install-fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXARI_FUZZ=ON -DVEXARI_BUILD_TESTS=OFF
	cmake --build build/fuzz -j $(JOBS) --target $(FUZZERS)
	@set -e; cd build/fuzz; mkdir -p artifacts; for f in $(FUZZERS); do \
	  mkdir -p corpus/$$f; echo "== $$f: $(FUZZ_SECONDS) s"; \
	  ./sanitizer-env ./$$f -max_total_time=$(FUZZ_SECONDS) \
	    -rss_limit_mb=1024 -timeout=10 -max_len=70000 -print_final_stats=1 -seed=$(FUZZ_SEED) -artifact_prefix=artifacts/$$f- \
	    corpus/$$f $(CURDIR)/fuzz/corpus/$$f > artifacts/$$f.log 2>&1 || { tail -60 artifacts/$$f.log; exit 1; }; \
	  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' artifacts/$$f.log; done

# Release build and the benchmarks; see docs/performance.md for how to read them.
bench: deps
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVEXARI_BUILD_TESTS=OFF -DVEXARI_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	cmake --build build/bench --target run_benchmarks

# The Debian package, build/package/vexari_<version>_<arch>.deb: a Release build with Debian's
# compiler and linker hardening (dpkg-buildflags, hardening=+all), for the /usr prefix.
package: deps
	export DEB_BUILD_MAINT_OPTIONS=hardening=+all; \
	  CFLAGS="$$(dpkg-buildflags --get CFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  CXXFLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  LDFLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	  cmake -S . -B build/package $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DVEXARI_BUILD_TESTS=OFF
	cmake --build build/package -j $(JOBS)
	cd build/package && cpack -G DEB

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
