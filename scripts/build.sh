#!/usr/bin/env bash
# build.sh <build-dir> [cmake options...] [-- <build options...>]: configures and builds one tree
# with ninja. Output goes to <build-dir>/build.log; on failure the log's errors are shown.
# MURMLY_JOBS sets the number of parallel compile jobs (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
configure=()
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do configure+=("$1"); shift; done
[ "$#" -gt 0 ] && shift
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths below the checkout are hashed relative to it, so clones share cache hits.
  export CCACHE_BASEDIR=$PWD
fi
mkdir -p "$dir"
log=$dir/build.log
if ! { cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "${configure[@]}" &&
       cmake --build "$dir" --parallel "${MURMLY_JOBS:-$(nproc)}" "$@"; } >"$log" 2>&1; then
  grep -E -A12 "error|FAILED|CMake Error" "$log" | head -150 >&2 || tail -60 "$log" >&2
  echo "build: $dir failed (whole log: $log)" >&2
  exit 1
fi
echo "build: $dir is up to date"
