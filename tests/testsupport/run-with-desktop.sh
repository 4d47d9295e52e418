#!/usr/bin/env bash
# run-with-desktop.sh COMMAND [ARGS...]: runs COMMAND inside a private headless desktop and tears
# it down afterwards: an Xvfb server on a free display, a D-Bus session bus and the openbox
# window manager (focus, stacking). Every wait is bounded; the command itself gets at most
# MURMLY_DESKTOP_TIMEOUT seconds (default 120). Exits with the command's status, or 97 when the
# desktop could not be started (never a silent skip).
# MURMLY_DESKTOP_ACCESSIBILITY=1 also starts the AT-SPI accessibility bus (before the command,
# whose applications register with it only if it runs first) and makes Qt applications
# accessible; MURMLY_DESKTOP_NOTIFICATIONS=1 starts a notification daemon (dunst).
set -uo pipefail
runtime=$(mktemp -d "${TMPDIR:-/tmp}/murmly-desktop.XXXXXX")
chmod 700 "$runtime"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$runtime"
}
trap cleanup EXIT

fail() {
  echo "run-with-desktop: $1" >&2
  for log in "$runtime"/*.log; do [ -s "$log" ] && { echo "--- $log" >&2; tail -20 "$log" >&2; }; done
  exit 97
}

for tool in Xvfb openbox dbus-launch; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed (scripts/install-deps.sh installs it)"
done

export XDG_RUNTIME_DIR=$runtime

# One try at an X server with a window manager on display :$1. Answers non-zero, with everything
# it started stopped again, when the display is taken or the server or openbox does not come up.
start_x() {
  local number=$1 started=()
  : >"$runtime/display"
  # Xvfb writes the display number to descriptor 3 once it accepts clients.
  Xvfb ":$number" -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$runtime/display" \
    >"$runtime/xvfb.log" 2>&1 &
  started+=($!)
  local ready=""
  for _ in $(seq 200); do
    ready=$(tr -dc 0-9 <"$runtime/display")
    [ -n "$ready" ] && break
    kill -0 "${started[0]}" 2>/dev/null || break  # display taken: the server gave up
    sleep 0.05
  done
  if [ -z "$ready" ]; then
    kill "${started[@]}" 2>/dev/null
    return 1
  fi
  export DISPLAY=:$number
  openbox --sm-disable >"$runtime/openbox.log" 2>&1 &
  started+=($!)
  # openbox is ready once it owns the window-manager selection of screen 0.
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    sleep 0.1
  done
  if ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
    kill "${started[@]}" 2>/dev/null
    return 1
  fi
  pids+=("${started[@]}")
}

# Displays are chosen at random far above the usual ones, so that desktops started at the same
# moment by parallel tests do not race for the first free number; a taken one is skipped.
x_started=0
for _ in $(seq 8); do
  if start_x $((200 + RANDOM % 3000)); then
    x_started=1
    break
  fi
done
[ "$x_started" = 1 ] || fail "no X server with a window manager could be started"

eval "$(dbus-launch --sh-syntax 2>"$runtime/dbus.log")" || fail "no D-Bus session bus"
pids+=("$DBUS_SESSION_BUS_PID")

if [ "${MURMLY_DESKTOP_ACCESSIBILITY:-0}" = 1 ]; then
  # Asking for the bus address starts at-spi-bus-launcher (D-Bus activation); it ends with the
  # session bus.
  timeout 20 dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
    >"$runtime/a11y.log" 2>&1 || fail "the accessibility bus did not start (at-spi2-core)"
  export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
fi

if [ "${MURMLY_DESKTOP_NOTIFICATIONS:-0}" = 1 ]; then
  command -v dunst >/dev/null 2>&1 || fail "dunst is not installed (scripts/install-deps.sh installs it)"
  dunst >"$runtime/dunst.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q "true" && break
    sleep 0.1
  done
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q "true" ||
    fail "dunst did not start"
fi

unset QT_QPA_PLATFORM
# The X client libraries strndup() fixed-length fields of server replies that are not
# NUL-terminated, which is correct use; AddressSanitizer's strict string checks read past them.
if [ -n "${ASAN_OPTIONS:-}" ]; then export ASAN_OPTIONS=$ASAN_OPTIONS:strict_string_checks=0; fi
timeout --kill-after=5 "${MURMLY_DESKTOP_TIMEOUT:-120}" "$@"
