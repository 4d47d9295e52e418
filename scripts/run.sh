#!/usr/bin/env bash
# Installs what Murmly needs, builds it and runs its main job.
# Arguments are passed to murmly; without any it prints its version and help.
# It builds build/release exactly as scripts/test.sh does, so the test command reuses the build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DMURMLY_WERROR=ON
if [ "$#" -gt 0 ]; then
  exec build/release/src/app/murmly "$@"
fi
build/release/src/app/murmly --version
build/release/src/app/murmly --help
