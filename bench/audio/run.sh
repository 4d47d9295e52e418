#!/usr/bin/env bash
# run.sh <build-dir> [cold-runs warm-runs record-seconds]: measures capture start-up and CPU on
# a PulseAudio server of its own (null sink, virtual source fed by the sink's monitor; no sound
# card needed), started here and stopped on exit.
set -euo pipefail
build=${1:-build/release}; shift || true
runtime=$(mktemp -d); home=$(mktemp -d)
chmod 700 "$runtime"
export XDG_RUNTIME_DIR=$runtime HOME=$home
unset PULSE_SERVER
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
  -L "module-native-protocol-unix auth-anonymous=1" -L "module-null-sink sink_name=spk rate=48000" \
  -L "module-virtual-source source_name=testmic master=spk.monitor" >"$home/pulseaudio.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$runtime" "$home"' EXIT
for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl set-default-source testmic
# The null sink renders in two-second blocks while nothing plays into it, and its monitor then
# delivers in such lumps: a low-latency player keeps it rendering in small blocks, as a real
# microphone's source does on its own.
if [ "${MURMLY_BENCH_IDLE_SINK:-0}" != 1 ]; then
  sox -n -r 48000 -c 2 -b 16 "$home/hum.wav" synth 600 sine 440 vol 0.1
  paplay --device=spk --latency-msec=10 "$home/hum.wav" &
  player=$!
  trap 'kill $player $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$runtime" "$home"' EXIT
fi
${MURMLY_BENCH_WRAPPER:-} "$build/bench/audio/murmly_capture_bench" "$@"
