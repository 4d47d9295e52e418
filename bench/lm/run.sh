#!/usr/bin/env bash
# Benchmarks the language-model runtime on full-size random weights in the MLX 4-bit layout.
#
#   bench/lm/run.sh [--model DIR] [--build DIR] [--threads 8] [--rounds 5]
#
# Makes the folder in --model unless it is there (about 1.1 GB, generated locally, never to be
# committed), builds the benchmark in Release and prints prefill and decode tokens/s, the decode
# rate against the read bandwidth measured around each round (it moves with the host's load) and,
# the figure to quote, per slice of 4 decoded tokens between two short bandwidth readings (median
# over the slices the host took no time from), and the time of a typical edit (a 300-token
# prompt, an 85-token answer). Run it as
#   flock /tmp/murmly-bench.lock taskset -c 7-14 bench/lm/run.sh --threads 8
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
model=/tmp/murmly-lm-bench-model
build=$repo/build/bench
threads=8
rounds=5
while [ $# -gt 0 ]; do
  case $1 in
    --model) model=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
if [ ! -f "$model/model.safetensors" ]; then
  /usr/bin/python3 "$repo/tests/reference/make_tiny_qwen.py" --full-size --out "$model"
fi
"$repo/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DMURMLY_BUILD_BENCH=ON >/dev/null
"$build/bench/lm/murmly_lm_bench" --model "$model" --threads "$threads" --rounds "$rounds"
