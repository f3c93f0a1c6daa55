#!/usr/bin/env bash
# Runs local_analysis_bench (20 ten-minute FLAC files analysed in parallel while a local track
# plays) against a private PulseAudio with its null sink, and prints the wall time and the
# dropouts found in the sink's recording. The files are made once into the temporary folder
# (about 300 MB; a few minutes the first time).
# On a machine busy with other work, VELUTONE_BENCH_NICE=-10 (root) runs the program ahead of it,
# as a desktop's player would be; the analyses keep their own, lower priority.
# Usage: [VELUTONE_BENCH_NICE=N] bench/local_analysis_bench.sh [BUILD_DIR]   (default build/)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bench=$build/bench/local_analysis_bench
[[ -x $bench ]] || { echo "build $bench first" >&2; exit 1; }

source scripts/lib/services.sh
velutone_private_pulse

log=$VELUTONE_RUN_DIR/bench.log
${VELUTONE_BENCH_NICE:+nice -n $VELUTONE_BENCH_NICE} "$bench" --benchmark_counters_tabular=true 2>"$log.err" | tee "$log" | grep -v '^\[' || true
errors=$(grep -cE '\[Audio\] device (stream|output) error' "$log.err" || true)
echo "output errors logged: $errors"
