#!/usr/bin/env bash
# Runs bench/endless_download.mjs: the real program's resident memory while a library track's body
# never ends, inside the loopback station's network (tests/e2e/station.sh) with a private
# PulseAudio and its null sink. Needs the program, the station and the page built in BUILD_DIR.
# Usage: bench/endless_download.sh [BUILD_DIR]   (default build/; ENDLESS_LIMIT_S bounds the run)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
source scripts/lib/services.sh
velutone_private_pulse
VELUTONE_APP=$build/src/orvenna-velutone VELUTONE_STATION_BIN=$build/tests/fixtures/velutone_station \
  VELUTONE_BUILD_SETTINGS=$build/generated/build_settings.hpp \
  VELUTONE_ARTIFACTS_DIR=$build/artifacts NO_COLOR=1 \
  tests/e2e/station.sh node bench/endless_download.mjs
