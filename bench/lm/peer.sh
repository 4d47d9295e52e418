#!/usr/bin/env bash
# The language-model runtime side by side with llama.cpp on the editing model's full shape.
#
#   bench/lm/peer.sh [--dir /tmp/murmly-llama-bench] [--build DIR] [--rounds 3] [--threads "8 all"]
#                    [--decode 128] [--edit 300:85]
#
# Makes the two random-weight models with the same weights unless they are there (the MLX
# 4-bit folder and a Q4_0 GGUF, about 1.1 GB each, made locally, never committed), installs
# node-llama-cpp (a prebuilt CPU llama.cpp) into bench/lm/llamacpp with npm, builds the
# runtime's side in Release, then runs both, one process per run, in rotated order over the
# rounds at each thread count. Each run prefills prompts of 128, 512 and 2048 token ids and
# decodes 128 greedy tokens after each, then times the typical edit (--edit PROMPT:ANSWER
# tokens: the instructions and a 60-word dictation make about 300 tokens, and an answer is
# about as long as the dictation; random weights never stop, so the answer length is fixed).
# Steal time is read around every run; a round in which any run had steal is left out of the
# table (its figures are still printed as they come).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
dir=/tmp/murmly-llama-bench
build=$repo/build/bench
rounds=3
thread_counts="8 all"
decode=128
edit=300:85
cases=128,512,2048
while [ $# -gt 0 ]; do
  case $1 in
    --dir) dir=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --threads) thread_counts=$2; shift 2 ;;
    --decode) decode=$2; shift 2 ;;
    --edit) edit=$2; shift 2 ;;
    --cases) cases=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
mkdir -p "$dir"
if [ ! -f "$dir/model.gguf" ] || [ ! -f "$dir/mlx/model.safetensors" ]; then
  /usr/bin/python3 "$repo/bench/lm/make_peer_models.py" --mlx "$dir/mlx" --gguf "$dir/model.gguf"
fi
peer=$repo/bench/lm/llamacpp
if [ ! -d "$peer/node_modules/node-llama-cpp" ]; then
  (cd "$peer" && npm install --ignore-scripts --no-audit --no-fund >/dev/null)
fi
"$repo/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DMURMLY_BUILD_BENCH=ON >/dev/null
ours=$build/bench/lm/murmly_lm_peer_run

steal() { awk '/^cpu /{print $9; exit}' /proc/stat; }
results=$dir/results.jsonl
: >"$results"
run_one() {  # side threads round
  local side=$1 threads=$2 round=$3 before after line
  before=$(steal)
  if [ "$side" = ours ]; then
    line=$("$ours" --model "$dir/mlx" --threads "$threads" --cases "$cases" --decode "$decode" --edit "$edit")
  else
    line=$(cd "$peer" && node run.mjs --model "$dir/model.gguf" --threads "$threads" --cases "$cases" \
      --decode "$decode" --edit "$edit")
  fi
  after=$(steal)
  line=${line%\}}",\"round\":$round,\"stealSeconds\":$(awk -v a="$after" -v b="$before" 'BEGIN{print (a-b)/100}')"
  line+=",\"load\":\"$(cut -d' ' -f1-3 /proc/loadavg)\"}"
  echo "$line" | tee -a "$results" >&2
}
for round in $(seq 1 "$rounds"); do
  for t in $thread_counts; do
    [ "$t" = all ] && t=$(nproc)
    if [ $((round % 2)) = 1 ]; then order="ours llama"; else order="llama ours"; fi
    for side in $order; do run_one "$side" "$t" "$round"; done
  done
done
/usr/bin/python3 "$repo/bench/lm/peer_table.py" "$results" "$cases" "$edit" "$decode"
