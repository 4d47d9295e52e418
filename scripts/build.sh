#!/usr/bin/env bash
# build.sh <build-dir> [cmake options...]: configures and builds one tree with ninja.
# MURMLY_JOBS sets the number of parallel compile jobs (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths below the checkout are hashed relative to it, so clones share cache hits.
  export CCACHE_BASEDIR=$PWD
fi
cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
cmake --build "$dir" --parallel "${MURMLY_JOBS:-$(nproc)}"
