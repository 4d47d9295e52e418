#!/usr/bin/env bash
# The ONNX peer in one command: exports the model folder once (cached under bench/peers/out/),
# installs onnxruntime-node when missing, and times it.
#   bench/peers/onnx_peer.sh --model DIR [--encoder Encoder.mlmodelc] [--seconds 5,30,120]
#                            [--threads 1,4,8,all] [--repeats 3] [--check]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
model="" encoder="Encoder.mlmodelc" seconds="5,30,120"
run_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --model) model="$2"; shift 2 ;;
    --encoder) encoder="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --threads|--repeats) run_args+=("$1" "$2"); shift 2 ;;
    --check) run_args+=("$1"); shift ;;
    *) echo "onnx_peer.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$model" ]; then
  echo "onnx_peer.sh: --model DIR is required" >&2
  exit 2
fi
model="$(cd "$model" && pwd)"

if [ ! -d "$here/onnx/node_modules/onnxruntime-node" ]; then
  # The install script only fetches optional GPU libraries; the CPU library ships in the package.
  (cd "$here/onnx" && npm install --no-audit --no-fund --ignore-scripts >&2)
fi

# One export per model folder and encoder; redone when the encoder's weights are newer.
out="$here/out/$(printf '%s' "$model" | tr '/' '_')-${encoder%.mlmodelc}"
weights="$model/$encoder/model.safetensors"
if [ ! -f "$out/model.json" ] || [ "$weights" -nt "$out/model.json" ]; then
  /usr/bin/python3 "$here/export_onnx.py" --model "$model" --encoder "$encoder" --out "$out" \
    --seconds "$seconds" >&2
else
  /usr/bin/python3 "$here/export_onnx.py" --model "$model" --encoder "$encoder" --out "$out" \
    --seconds "$seconds" --audio-only
fi
exec node "$here/onnx/run.mjs" --dir "$out" "${run_args[@]}"
