#!/usr/bin/env bash
# The speech engine against PyTorch and ONNX Runtime, fp32 and dynamic int8, in one command.
#
#   bench/speechengine/compare.sh [--work DIR] [--rounds 3] [--seconds 5,30,120] [--threads 8,all]
#       [--ours int8,int4] [--peers torch,torch-int8,onnx,onnx-int8|none] [--repeats 1]
#       [--cpus LIST] [--lock FILE] [--build DIR] [--out FILE]
#
# A full run (3 rounds × 5, 30, 120 s × 6 runtimes, one process each) measures for about 13 minutes
# at one thread count (8 CPUs) and about 25 at two (8 and all of 15 CPUs); the first run prepares
# for about 15 minutes more (weights, export). Quick check (one round, 5 s; about a minute once
# prepared):
#   bench/speechengine/compare.sh --rounds 1 --seconds 5
# On a machine shared with builds (measure on CPUs 7-14 under the benchmark lock; everything
# before the runs happens outside the lock):
#   taskset -c 0-6 bench/speechengine/compare.sh --cpus 7-14 --lock /tmp/murmly-bench.lock
#
# Prepares what is missing, then measures:
#  1. the peers: Debian's python3-torch and python3-onnx (apt-get), npm's onnxruntime-node into
#     bench/peers/onnx (--ignore-scripts: its install script only fetches GPU libraries). Only for
#     the peers asked for; never in CI, and not part of scripts/install-deps.sh.
#  2. our benchmark binaries in Release (--build, default build/bench).
#  3. full-size random weights in WORK/model (tests/reference/make_tiny_model.py --full-size, about
#     1 GB, five minutes); WORK defaults to /tmp/murmly-compare and is never inside the repository.
#  4. the ONNX export in WORK/onnx (bench/peers/export_onnx.py: about five minutes and 10 GB of
#     memory once) and its dynamic int8 rewrite in WORK/onnx-int8 (bench/peers/quantize_onnx.py).
#  5. compare.py: the benchmark audio, the ONNX graphs checked against PyTorch's fp32 outputs on
#     3 s and 32 s (the int8 graph's token agreement goes in the table), the rounds of interleaved
#     runs, one process per run, then the table; the raw results are JSON lines in
#     WORK/results-<time>.jsonl (or --out).
# `compare.py --table FILE` prints the table of a results file again. WORK holds about 8 GB once
# prepared (weights, graphs, the PyTorch module cache): delete it when done.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
work=/tmp/murmly-compare
build=$repo/build/bench
ours=int8,int4
peers=torch,torch-int8,onnx,onnx-int8
measure_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --work) work=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --ours) ours=$2; shift 2 ;;
    --peers) peers=$2; shift 2 ;;
    --rounds|--seconds|--threads|--repeats|--cpus|--lock|--out) measure_args+=("$1" "$2"); shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
case $work in "$repo"|"$repo"/*) echo "compare.sh: --work must be outside the repository" >&2; exit 2 ;; esac
[ "$peers" = none ] && peers=
has() { case ",$peers," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }
python=/usr/bin/python3
peers_dir=$repo/bench/peers
mkdir -p "$work"
step() { echo "== $*" >&2; }

# 1. Peers. Installed here, by hand, for benchmarking only.
need_torch=no need_onnx_py=no need_node=no
{ has torch || has torch-int8 || has onnx || has onnx-int8; } && need_torch=yes  # the ONNX graphs come from the PyTorch model
has onnx-int8 && need_onnx_py=yes
{ has onnx || has onnx-int8; } && need_node=yes
packages=()
[ $need_torch = yes ] && ! "$python" -c 'import torch' 2>/dev/null && packages+=(python3-torch)
[ $need_onnx_py = yes ] && ! "$python" -c 'import onnx' 2>/dev/null && packages+=(python3-onnx)
if [ ${#packages[@]} -gt 0 ]; then
  if [ "${CI:-}" = true ]; then
    echo "compare.sh: not installing benchmark peers in CI (${packages[*]} missing)" >&2; exit 2
  fi
  step "installing ${packages[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "compare.sh: run as root, or install them first: apt-get install ${packages[*]}" >&2; exit 2
  fi
  apt-get install -y "${packages[@]}" >&2 || { apt-get update >&2 && apt-get install -y "${packages[@]}" >&2; }
fi
if [ $need_node = yes ] && [ ! -d "$peers_dir/onnx/node_modules/onnxruntime-node" ]; then
  [ "${CI:-}" = true ] && { echo "compare.sh: not installing onnxruntime-node in CI" >&2; exit 2; }
  step "installing onnxruntime-node into bench/peers/onnx"
  (cd "$peers_dir/onnx" && npm install --no-audit --no-fund --ignore-scripts >&2)
fi

# 2. Our binaries.
step "building the benchmarks (Release) in $build"
"$repo/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DMURMLY_BUILD_TESTS=OFF -DMURMLY_BUILD_BENCH=ON \
  -- --target murmly_speechengine_bench murmly_peak_bench >&2
bench=$build/bench/speechengine/murmly_speechengine_bench
peak_bench=$build/bench/peaks/murmly_peak_bench

# 3. Weights.
model=$work/model
float_flag=()
case ",$ours," in *,float,*) float_flag=(--with-float-encoder) ;; esac
if [ ! -f "$model/Encoder.mlmodelc/model.safetensors" ] || [ ! -f "$model/EncoderInt4.mlmodelc/model.safetensors" ] ||
   [ ! -f "$model/parakeet_vocab.json" ] ||
   { [ ${#float_flag[@]} -gt 0 ] && [ ! -f "$model/EncoderFloat.mlmodelc/model.safetensors" ]; }; then
  step "making full-size random weights in $model (about five minutes)"
  rm -rf "$model.tmp"
  "$python" "$repo/tests/reference/make_tiny_model.py" --full-size "${float_flag[@]}" --out "$model.tmp" >&2
  rm -rf "$model" && mv "$model.tmp" "$model"
fi

# 4. The ONNX graphs. The export runs PyTorch with OMP_WAIT_POLICY=PASSIVE: spinning OpenMP
# threads slow it tenfold.
onnx=$work/onnx
if [ $need_node = yes ]; then
  if [ ! -f "$onnx/encoder.onnx" ] || [ "$model/Encoder.mlmodelc/model.safetensors" -nt "$onnx/encoder.onnx" ]; then
    step "exporting the model to ONNX in $onnx (about five minutes, 10 GB of memory)"
    rm -rf "$onnx" "$work/onnx-int8"
    OMP_WAIT_POLICY=PASSIVE "$python" "$peers_dir/export_onnx.py" --model "$model" --out "$onnx" >&2
  fi
fi
if has onnx-int8; then
  if [ ! -f "$work/onnx-int8/encoder.onnx" ] || [ "$onnx/encoder.onnx" -nt "$work/onnx-int8/encoder.onnx" ]; then
    step "writing the dynamic int8 graph in $work/onnx-int8"
    "$python" "$peers_dir/quantize_onnx.py" --src "$onnx" --out "$work/onnx-int8" >&2
  fi
fi
# 5. Measure.
exec "$python" "$repo/bench/speechengine/compare.py" --work "$work" --bench "$bench" --peak-bench "$peak_bench" \
  --ours "$ours" --peers "${peers:-none}" "${measure_args[@]}"
