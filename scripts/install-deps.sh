#!/usr/bin/env bash
# Installs every Debian package Murmly needs to build, run and test. Idempotent and
# non-interactive. Does nothing (and needs neither root nor the network) when every package is
# already installed; otherwise runs apt-get as root or through sudo, waiting for another package
# manager to release its lock. apt's output goes to a log that is shown only when it fails.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config ccache clang libclang-rt-14-dev
  # libraries
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libfmt-dev libicu-dev libssl-dev libcurl4-openssl-dev
  libcpp-httplib-dev
  libsystemd-dev
  # a NeMo speech checkpoint's model_config.yaml
  libyaml-dev
  # the keyboard: X11 with XInput 2, and XTest for the tests' typing
  libx11-dev libxi-dev libxtst-dev
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libglib2.0-dev
  # the font the HUD's reference pictures were drawn with
  fonts-dejavu-core
  libopenblas-dev
  # language recognition for the editor's output check
  libcld2-dev
  # the loopback model hub of the download tests
  libcpp-httplib-dev zlib1g-dev libbrotli-dev
  # audio files and capture
  libsndfile1-dev libsoxr-dev libpulse-dev
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  # test-only tools and reference implementations
  python3-numpy python3-regex espeak-ng sox
  # a private headless desktop for the tests of windows, keys and the clipboard
  xvfb openbox xdotool dbus-x11 x11-utils
  # a system tray (XEmbed) for the status item's desktop test
  trayer
  # the desktop's clipboard, synthetic keys, accessibility bus and notifications, and the tools
  # their tests check them with
  libx11-dev libxtst-dev libxfixes-dev libatspi2.0-dev at-spi2-core dunst xclip
  # the capture tests' own sound server, a voice and a recogniser that reads it back
  pulseaudio pulseaudio-utils flite pocketsphinx pocketsphinx-en-us
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

run_as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: these packages are missing; as root, run: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  run_as_root=(sudo)
fi

echo "install-deps: installing ${#missing[@]} Debian packages (${missing[*]:0:6}$([ "${#missing[@]}" -gt 6 ] && echo " …"))"
log=$(mktemp "${TMPDIR:-/tmp}/murmly-install.XXXXXX.log")
apt_options=(-o DPkg::Lock::Timeout=600 -q)
if ! "${run_as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" update >"$log" 2>&1 ||
   ! "${run_as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" install -y \
       --no-install-recommends "${missing[@]}" >>"$log" 2>&1; then
  cat "$log" >&2
  echo "install-deps: apt-get failed (log above, also in $log)" >&2
  exit 1
fi
rm -f "$log"
