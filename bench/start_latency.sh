#!/usr/bin/env bash
# Runs start_latency (start-to-sound of every start command and of paplay, at the sink) against a
# private PulseAudio with its null sink, and prints the medians and maxima. The program's own
# lines go to a log in the run folder.
# Usage: bench/start_latency.sh [BUILD_DIR] [ROUNDS] [PAUSE_MS]   (defaults build/, 20, 2000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bench=$build/bench/start_latency
[[ -x $bench ]] || { echo "build $bench first" >&2; exit 1; }

source scripts/lib/services.sh
velutone_private_pulse

log=$VELUTONE_RUN_DIR/bench.log
"$bench" "${2:-20}" "${3:-2000}" 2>"$log.err" | tee "$log" | grep -v '^\[' || true
grep '^\[bench\]' "$log.err" | tr '\n' ' ' | fold -w 200 >&2 && echo >&2
errors=$(grep -cE '\[Audio\] device (stream|output) error' "$log.err" || true)
echo "output errors logged: $errors"
