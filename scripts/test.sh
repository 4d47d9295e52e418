#!/usr/bin/env bash
# Installs what Murmly needs, then builds and runs every test three ways:
#   release  optimised, warnings as errors, all tests
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer, all tests
#   tsan     ThreadSanitizer, all tests (the speech engine's parallel windows included)
# MURMLY_TEST_BUILDS="release asan" runs a subset.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
builds=${MURMLY_TEST_BUILDS:-release asan tsan}
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# gcc 12's ThreadSanitizer cannot map its shadow memory with the kernel's high ASLR entropy.
tsan_prefix=()
if command -v setarch >/dev/null 2>&1; then tsan_prefix=(setarch "$(uname -m)" -R); fi

status=0
python3 scripts/check-coroutine-lambdas.py src tests bench || status=1
for b in $builds; do
  echo "=== $b build ==="
  case $b in
    release) scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DMURMLY_WERROR=ON
             (cd build/release && ctest --output-on-failure -j "$jobs") || status=1 ;;
    asan)    scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DMURMLY_WERROR=ON \
               -DMURMLY_SANITIZE=address,undefined -DMURMLY_BUILD_BENCH=OFF
             (cd build/asan && ctest --output-on-failure -j "$jobs") || status=1 ;;
    tsan)    scripts/build.sh build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURMLY_WERROR=ON \
               -DMURMLY_SANITIZE=thread -DMURMLY_BUILD_BENCH=OFF
             (cd build/tsan && "${tsan_prefix[@]}" ctest --output-on-failure -j "$jobs") || status=1 ;;
    *) echo "unknown build: $b" >&2; exit 2 ;;
  esac
done
exit $status
