#!/usr/bin/env bash
# Installs what Murmly needs, then builds and runs every test in several builds:
#   release  optimised, warnings as errors, all tests
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer, all tests
#   tsan     ThreadSanitizer, all tests (the speech engine's parallel windows included)
#   fuzz     clang's libFuzzer targets, each run for a few seconds (MURMLY_FUZZ_SECONDS, default 5)
# MURMLY_TEST_BUILDS="release asan" runs a subset; MURMLY_KEEP_BUILDS=0 deletes each build folder once its
# tests have run (its logs are kept), so the disk holds one build at a time. Each build ends with a summary line, the run
# with the plain total "N passed, N failed"; the exit status is non-zero when any build failed,
# ran no test, or a test failed.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1

jobs=${MURMLY_JOBS:-$(nproc)}
builds=${MURMLY_TEST_BUILDS:-release asan tsan fuzz}
fuzz_seconds=${MURMLY_FUZZ_SECONDS:-5}
keep_builds=${MURMLY_KEEP_BUILDS:-1}
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0
# die_after_fork=0: tests start helper programs (xdotool, pactl) from threaded processes; the child
# runs nothing but exec.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$PWD/tests/sanitizers/tsan.supp

# gcc 12's ThreadSanitizer cannot map its shadow memory with the kernel's high ASLR entropy.
tsan_prefix=()
if command -v setarch >/dev/null 2>&1; then tsan_prefix=(setarch "$(uname -m)" -R); fi

summaries=()
total_passed=0
total_failed=0
status=0

record() {  # record <build> <passed> <failed> [note]
  summaries+=("$1: $2 passed, $3 failed${4:+ ($4)}")
  total_passed=$((total_passed + $2))
  total_failed=$((total_failed + $3))
}

# run_ctest <build> <dir> [prefix...]: runs every test of a build and records its counts.
run_ctest() {
  local name=$1 dir=$2; shift 2
  local log=$dir/ctest.log
  (cd "$dir" && "$@" ctest --output-on-failure --no-tests=error -j "$jobs") >"$log" 2>&1
  local code=$?
  # Passing tests are not echoed; failures are, with their output.
  grep -E -v "^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed" "$log" | grep -E -v "^ *Start +[0-9]+:" | tail -n 200
  local line total failed
  line=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$log" | tail -1)
  if [ -z "$line" ]; then
    record "$name" 0 1 "ctest ran no test or did not finish"
    status=1
    return
  fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  failed=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
  record "$name" $((total - failed)) "$failed"
  if [ "$code" -ne 0 ] || [ "$failed" -ne 0 ]; then status=1; fi
}

# Rough size of each build folder in GB (the ASan build's test programs are the largest).
declare -A build_size=([release]=1 [asan]=4 [tsan]=2 [fuzz]=1)

# warn_if_disk_low <build>: a full disk otherwise shows only as a compiler error deep in the log.
warn_if_disk_low() {
  local free_kb
  mkdir -p build
  free_kb=$(df -Pk build | awk 'NR == 2 { print $4 }')
  if [ -n "$free_kb" ] && [ "$free_kb" -lt $((${build_size[$1]} * 1024 * 1024)) ]; then
    echo "test: only $((free_kb / 1024)) MB free under build/; the $1 build needs about ${build_size[$1]} GB" \
      "(MURMLY_KEEP_BUILDS=0 keeps one build at a time)" >&2
  fi
}

build_or_record() {  # build_or_record <build> <dir> <options...>
  local name=$1 dir=$2; shift 2
  warn_if_disk_low "$name"
  if ! scripts/build.sh "$dir" "$@"; then
    if grep -q "No space left on device" "$dir/build.log" 2>/dev/null; then
      record "$name" 0 1 "build failed: no space left on the disk"
    else
      record "$name" 0 1 "build failed"
    fi
    status=1
    return 1
  fi
}

# release_build_folder <dir>: with MURMLY_KEEP_BUILDS=0, everything but the logs goes.
release_build_folder() {
  [ "$keep_builds" = 0 ] || return 0
  find "$1" -mindepth 1 ! -name '*.log' ! -type d -delete 2>/dev/null
  find "$1" -mindepth 1 -type d -empty -delete 2>/dev/null
}

if ! python3 scripts/check-coroutine-lambdas.py src tests bench; then
  record lint 0 1 "lambda inside co_await"
  status=1
fi

for b in $builds; do
  echo "=== $b build ==="
  case $b in
    release)
      build_or_record release build/release -DCMAKE_BUILD_TYPE=Release -DMURMLY_WERROR=ON &&
        run_ctest release build/release ;;
    asan)
      build_or_record asan build/asan -DCMAKE_BUILD_TYPE=Debug -DMURMLY_WERROR=ON \
          -DMURMLY_SANITIZE=address,undefined -DMURMLY_BUILD_BENCH=OFF &&
        run_ctest asan build/asan ;;
    tsan)
      build_or_record tsan build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURMLY_WERROR=ON \
          -DMURMLY_SANITIZE=thread -DMURMLY_BUILD_BENCH=OFF &&
        run_ctest tsan build/tsan "${tsan_prefix[@]}" ;;
    fuzz)
      if build_or_record fuzz build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
          -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURMLY_SANITIZE=address,undefined,fuzzer-no-link \
          -DMURMLY_BUILD_BENCH=OFF -- --target murmly_fuzzers; then
        passed=0 failed=0
        for fuzzer in build/fuzz/tests/fuzz/*_fuzzer; do
          [ -x "$fuzzer" ] || continue
          corpus=$(mktemp -d)
          if "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" \
              >"$fuzzer.log" 2>&1; then
            passed=$((passed + 1))
          else
            failed=$((failed + 1))
            tail -40 "$fuzzer.log"
            echo "fuzz: $(basename "$fuzzer") failed (log: $fuzzer.log)"
          fi
          rm -rf "$corpus"
        done
        if [ $((passed + failed)) -eq 0 ]; then
          record fuzz 0 1 "no fuzz target was built"
          status=1
        else
          record fuzz "$passed" "$failed"
          [ "$failed" -eq 0 ] || status=1
        fi
      fi ;;
    *) echo "unknown build: $b" >&2; exit 2 ;;
  esac
  release_build_folder "build/$b"
done

echo "=== summary ==="
printf '%s\n' "${summaries[@]}"
echo "$total_passed passed, $total_failed failed"
exit $status
