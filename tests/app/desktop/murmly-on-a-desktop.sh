#!/usr/bin/env bash
# murmly-on-a-desktop.sh MURMLY: runs the dictation front end on the desktop that
# run-with-desktop.sh made, with private settings and data folders and no sound server, waits
# (bounded) until it listens for the trigger key, asks it to quit with SIGTERM and checks that it
# shut its graph down in order and exited with status 0. Without a sound server the capture
# engine reports its error only when a recording starts, so start-up and quit stay clean.
set -uo pipefail
murmly=$1
home=$(mktemp -d "${TMPDIR:-/tmp}/murmly-app.XXXXXX")
log=$home/murmly.log
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
fail() {
  echo "murmly-on-a-desktop: $1" >&2
  [ -s "$log" ] && { echo "--- murmly's log" >&2; tail -40 "$log" >&2; }
  exit 1
}

export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
# No sound server may be reached: not the machine's, not one started by another test.
export PULSE_SERVER=unix:$home/no-sound-server
export PULSE_RUNTIME_PATH=$home/pulse
"$murmly" >"$log" 2>&1 &
pid=$!

listening=""
for _ in $(seq 300); do
  grep -q "Murmly is listening for the trigger key" "$log" && { listening=yes; break; }
  kill -0 "$pid" 2>/dev/null || fail "murmly ended before it listened"
  sleep 0.1
done
[ -n "$listening" ] || fail "murmly did not start listening within 30 s"
for line in "Trigger key tap thread started (binding: Fn)" "Accessibility trusted at launch: true" \
            "Event tap created and enabled"; do
  grep -qF "$line" "$log" || fail "missing at start: $line"
done

kill -TERM "$pid"
status=""
for _ in $(seq 100); do
  kill -0 "$pid" 2>/dev/null || { wait "$pid"; status=$?; break; }
  sleep 0.1
done
[ -n "$status" ] || fail "murmly did not quit within 10 s of SIGTERM"
pid=""
[ "$status" -eq 0 ] || fail "murmly exited with status $status"
grep -qF "Quitting on signal 15" "$log" || fail "the signal was not handled by the event loop"
grep -qF "Trigger key tap thread stopped" "$log" || fail "the trigger keys were not stopped"
if grep -E " (fault|error) " "$log" | grep -vF "holdMinimum (" | grep -q .; then
  fail "errors were logged"
fi
echo "murmly started on the desktop and quit cleanly"
