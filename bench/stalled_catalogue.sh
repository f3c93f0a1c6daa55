#!/usr/bin/env bash
# Runs stalled_catalogue (answer times of an analysis and of a tuning-tone start through the
# command router while catalogue calls wait on a silent station) against a private PulseAudio
# with its null sink. The program's own lines go to a log in the run folder.
# Usage: bench/stalled_catalogue.sh [BUILD_DIR] [WAITING] [ROUNDS]   (defaults build/, 8, 10)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bench=$build/bench/stalled_catalogue
[[ -x $bench ]] || { echo "build $bench first" >&2; exit 1; }

source scripts/lib/services.sh
velutone_private_pulse

"$bench" "${2:-8}" "${3:-10}" 2>"$VELUTONE_RUN_DIR/bench.log" | grep -v '^\['
