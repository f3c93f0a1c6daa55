#!/usr/bin/env bash
# The page with long lists, through the real window: page_lists.mjs inside tests/e2e/station.sh
# (the loopback station where the program was built to find it), beside a private PulseAudio with
# its null sink. Each start of the program gets an Xvfb of its own (tests/e2e/lib/app.mjs). Builds
# nothing: BUILD_DIR must hold the program and the station (cmake --build BUILD_DIR).
# Usage: bench/page_lists.sh [BUILD_DIR] [--analyse K] [N...]   (defaults build/, 10, 1000 5000 20000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
shift || true
for binary in src/orvenna-velutone tests/fixtures/velutone_station; do
  [[ -x $build/$binary ]] || { echo "build $build/$binary first" >&2; exit 1; }
done

source scripts/lib/services.sh
velutone_private_pulse

export VELUTONE_APP=$build/src/orvenna-velutone
export VELUTONE_STATION_BIN=${VELUTONE_STATION_BIN:-$build/tests/fixtures/velutone_station}
export VELUTONE_BUILD_SETTINGS=$build/generated/build_settings.hpp
export VELUTONE_ARTIFACTS_DIR=$VELUTONE_RUN_DIR/artifacts
tests/e2e/station.sh node bench/page_lists.mjs "$@"
