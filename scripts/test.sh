#!/usr/bin/env bash
# Builds everything and runs every test suite: once in an optimised build,
# once with AddressSanitizer and UndefinedBehaviorSanitizer; then the
# multi-threaded suites under ThreadSanitizer, a short fuzzing run and the
# Python module's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${ORDEL_JOBS:-2}"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORDEL_BUILD_BENCH=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORDEL_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

# ThreadSanitizer over the suites that verify from many threads at once; only
# their executables are built, at -O1 with line tables (quick to compile,
# and reports still name lines).
tsan_suites=(engine)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORDEL_TSAN=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1"
cmake --build build-tsan -j "$jobs" --target "${tsan_suites[@]/%/_test}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -R "^($(IFS='|'; echo "${tsan_suites[*]}"))\$"

# A short run of every fuzzing harness, where clang 16 or later is installed.
bash scripts/fuzz.sh --if-clang "${ORDEL_FUZZ_SECONDS:-15}"

# The Python module: one abi3 wheel, stubtest and pytest on CPython 3.12 and 3.13.
bash scripts/python-test.sh
