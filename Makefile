# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)
# fuzz: the fuzz targets (clang), each run briefly; `make fuzz` runs them for long.
PRESETS := release asan tsan fuzz
# Benchmark time for `make run` (Google Benchmark's --benchmark_min_time, seconds).
BENCH_TIME ?= 0.2
# The build's own make (under cmake --build) and ours print no "Entering/Leaving directory" lines.
MAKEFLAGS += --no-print-directory

.PHONY: run test deps build-% test-% format fuzz clean

deps:
	@scripts/install-deps

build-%: deps
	cmake --preset $* >/dev/null
	cmake --build --preset $* -j $(JOBS)

test-%: build-%
	ctest --preset $* -j $(JOBS)

test: deps
	@set -e; for p in $(PRESETS); do $(MAKE) test-$$p; done

run: build-release
	cd build/release && ./quildra_test
	cd build/release && ./quildra_test --gtest_filter=-* --benchmark_filter=. --benchmark_min_time=$(BENCH_TIME)

fuzz: build-fuzz
	ctest --preset fuzz-long

format:
	find platform quildra velmora common kernstat pkg fuzz -name '*.h' -o -name '*.cc' | xargs clang-format -i

clean:
	rm -rf build
