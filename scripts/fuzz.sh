#!/usr/bin/env bash
# Builds the libFuzzer harnesses (fuzz/) with clang in build-fuzz/ and runs
# each for SECONDS (default 60), $ORDEL_JOBS (default 2) at a time, with its
# dictionary, starting from its seeds in fuzz/corpus/<harness>/. New inputs
# go to build-fuzz/corpus/<harness>/; the committed seeds are only read.
# Fails when any harness finds a crash, a leak, a timeout or a broken
# invariant; the input that did it is kept in build-fuzz/crashes/<harness>/
# and the log in build-fuzz/logs/<harness>.log.
#
# Usage: scripts/fuzz.sh [--if-clang] [SECONDS]
#   --if-clang  exit successfully, doing nothing, when no suitable clang is
#               installed (the test command uses this)
# The compiler is clang++ 16 or later, or $ORDEL_CLANGXX when set.
set -euo pipefail
cd "$(dirname "$0")/.."

optional=0
if [[ "${1:-}" == "--if-clang" ]]; then
  optional=1
  shift
fi
seconds="${1:-60}"
jobs="${ORDEL_JOBS:-2}"
harnesses=()
for source in fuzz/*_fuzz.cpp; do
  name="${source##*/}"
  harnesses+=("${name%_fuzz.cpp}")
done

# The first clang++ of version 16 or later; older ones cannot compile the
# core's std::expected with libstdc++.
find_clangxx() {
  if [[ -n "${ORDEL_CLANGXX:-}" ]]; then
    echo "$ORDEL_CLANGXX"
    return 0
  fi
  local candidate major
  for candidate in clang++ clang++-{21..16}; do
    command -v "$candidate" >/dev/null 2>&1 || continue
    major=$("$candidate" -dumpversion 2>/dev/null | cut -d. -f1)
    if [[ "$major" =~ ^[0-9]+$ ]] && ((major >= 16)); then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

if ! clangxx=$(find_clangxx); then
  if ((optional)); then
    echo "fuzz: no clang++ 16 or later found; fuzzing skipped"
    exit 0
  fi
  echo "fuzz: no clang++ 16 or later found (Debian 12: apt-get install clang-16 libclang-rt-16-dev)" >&2
  exit 1
fi
clang="${clangxx/clang++/clang}"

# -O1 with line tables only: quick to build, fast enough to fuzz, and stack
# traces still name lines.
fuzz_flags="-O1 -gline-tables-only"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$clang" -DCMAKE_CXX_COMPILER="$clangxx" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$fuzz_flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$fuzz_flags" \
  -DORDEL_FUZZ=ON -DORDEL_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target ordel_fuzzers

# Readable stack traces when a symbolizer is installed.
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" ]]; then
  version="${clangxx##*clang++}"
  for symbolizer in "llvm-symbolizer$version" llvm-symbolizer; do
    if path=$(command -v "$symbolizer"); then
      export ASAN_SYMBOLIZER_PATH="$path"
      break
    fi
  done
fi
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

# Runs one harness and records its exit status beside its log.
run_harness() {
  local harness=$1 status=0
  local scratch="build-fuzz/corpus/$harness" crashes="build-fuzz/crashes/$harness"
  mkdir -p "$scratch" "$crashes"
  # Inputs up to 8 KiB: past the longest path the normalization accepts.
  "build-fuzz/fuzz/${harness}_fuzz" \
    -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -dict="fuzz/dict/$harness.dict" -artifact_prefix="$crashes/" \
    "$scratch" "fuzz/corpus/$harness" >"build-fuzz/logs/$harness.log" 2>&1 || status=$?
  echo "$status" >"build-fuzz/logs/$harness.status"
}

# Each harness is one process; up to $jobs of them run at once.
mkdir -p build-fuzz/logs
rm -f build-fuzz/logs/*.status
for harness in "${harnesses[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do
    wait -n || true
  done
  run_harness "$harness" &
done
wait

failed=()
for harness in "${harnesses[@]}"; do
  log="build-fuzz/logs/$harness.log"
  status=$(cat "build-fuzz/logs/$harness.status")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  if ((status != 0)); then
    echo "fuzz: $harness FAILED (exit status $status); input in build-fuzz/crashes/$harness/, log in $log" >&2
    grep -E -m 20 'ERROR|invariant violated|SUMMARY|^    #[0-9]' "$log" >&2 || tail -n 30 "$log" >&2
    failed+=("$harness")
  else
    echo "fuzz: $harness ok, ${runs:-?} inputs in ${seconds} s"
  fi
done

if ((${#failed[@]} > 0)); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
