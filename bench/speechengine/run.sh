#!/usr/bin/env bash
# Benchmarks the CPU speech engine against its peers in one run and prints one table.
#
#   bench/speechengine/run.sh [--model DIR] [--build DIR] [--threads N] [--seconds 5,30,120] [--repeats 3]
#                             [--peer-threads 1,4,8,all] [--peer-seconds LIST] [--peer-repeats 1] [--no-peers]
#
# Makes full-size random weights in --model unless they are there already (about 1.2 GB, a minute
# or two), builds the benchmark in Release, then measures on this machine: OpenBLAS SGEMM peak,
# and for the int8 and int4 encoders the load time, real-time factors, the encoder's GFLOP/s and
# its share of the SGEMM peak, and the peak resident memory. The peers (PyTorch on the CPU and
# ONNX Runtime through node, bench/peers/) run on the same weights at their best thread count.
# Raw outputs stay in the output folder printed at the end. The peers decode in Python or
# JavaScript one step at a time, and random weights emit up to ten tokens per frame, so their long
# runs take many minutes: --peer-seconds and --peer-threads bound them.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
model=/tmp/murmly-bench-model
build=$repo/build/bench
threads=$(nproc)
seconds=5,30,120
repeats=3
peer_threads=1,4,8,all
peer_seconds=
peer_repeats=1
peers=yes
while [ $# -gt 0 ]; do
  case $1 in
    --model) model=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --repeats) repeats=$2; shift 2 ;;
    --peer-threads) peer_threads=$2; shift 2 ;;
    --peer-seconds) peer_seconds=$2; shift 2 ;;
    --peer-repeats) peer_repeats=$2; shift 2 ;;
    --no-peers) peers=no; shift ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

peer_seconds=${peer_seconds:-$seconds}
out=$(mktemp -d /tmp/murmly-speechengine-bench.XXXXXX)
python=/usr/bin/python3

if [ ! -f "$model/Encoder.mlmodelc/model.safetensors" ] || [ ! -f "$model/EncoderInt4.mlmodelc/model.safetensors" ]; then
  echo "== making full-size random weights in $model" >&2
  "$python" "$repo/tests/reference/make_tiny_model.py" --full-size --out "$model" >&2
fi

echo "== building the benchmark in $build" >&2
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMURMLY_BUILD_TESTS=OFF \
  -DMURMLY_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target murmly_speechengine_bench -j 6 >&2
bench=$build/bench/speechengine/murmly_speechengine_bench

echo "== SGEMM peak" >&2
"$bench" sgemm --threads "$threads" | tee "$out/sgemm.txt" >&2
for variant in int8 int4; do
  echo "== engine, $variant" >&2
  # Each variant in its own process, so that its peak memory is its own.
  "$bench" engine --model "$model" --variant "$variant" --threads "$threads" --seconds "$seconds" \
    --repeat "$repeats" \
    | tee "$out/engine-$variant.txt" >&2
done

if [ "$peers" = yes ]; then
  echo "== PyTorch peer (float32, and dynamic int8)" >&2
  "$python" "$repo/bench/peers/torch_peer.py" --model "$model" --encoder Encoder.mlmodelc --seconds "$peer_seconds" \
    --threads "$peer_threads" --repeats "$peer_repeats" > "$out/torch.jsonl" || echo "PyTorch peer failed" >&2
  "$python" "$repo/bench/peers/torch_peer.py" --model "$model" --encoder Encoder.mlmodelc --int8-dynamic \
    --seconds "$peer_seconds" --threads "$peer_threads" --repeats "$peer_repeats" > "$out/torch-int8.jsonl" \
    || echo "PyTorch int8 peer failed" >&2
  echo "== ONNX Runtime peer" >&2
  onnx_dir=$model.onnx
  if [ ! -f "$onnx_dir/encoder.onnx" ]; then
    "$python" "$repo/bench/peers/export_onnx.py" --model "$model" --encoder Encoder.mlmodelc --out "$onnx_dir" \
      --seconds "$peer_seconds" >&2
  else
    "$python" "$repo/bench/peers/export_onnx.py" --model "$model" --encoder Encoder.mlmodelc --out "$onnx_dir" \
      --seconds "$peer_seconds" --audio-only >&2
  fi
  node "$repo/bench/peers/onnx/run.mjs" --dir "$onnx_dir" --threads "$peer_threads" --repeats "$peer_repeats" \
    > "$out/onnx.jsonl" || echo "ONNX peer failed" >&2
fi

"$python" "$repo/bench/speechengine/table.py" "$out" "$seconds"
echo "raw results: $out" >&2
