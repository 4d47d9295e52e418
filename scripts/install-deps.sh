#!/usr/bin/env bash
# Installs every Debian package Murmly needs to build, run and test.
# Idempotent and non-interactive; run as root (or through sudo).
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=DEBIAN_FRONTEND "$0" "$@"
fi

export DEBIAN_FRONTEND=noninteractive

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config ccache
  # libraries
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libfmt-dev libicu-dev libssl-dev libcurl4-openssl-dev
  libsystemd-dev
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins
  libopenblas-dev
  # audio files and capture
  libsndfile1-dev libsoxr-dev libpulse-dev
  # test-only tools and reference implementations
  python3-numpy espeak-ng sox
)

apt-get update -q
apt-get install -y -q --no-install-recommends "${packages[@]}"
