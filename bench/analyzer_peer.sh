#!/usr/bin/env bash
# Times the concert-pitch analysis of a 10 s window at 44.1 kHz against a peer doing the same
# frame work: aubio's direct-form YIN (aubiopitch -p yin, frames of 4096, hop 2048, float
# arithmetic) and, for scale, its FFT-based variant (yinfast). The peer's start-up (about 0.2 s
# here) would swamp one 10 s window, so it analyses 100 s and a 0.1 s file, and its figure is
# (t(100 s) - t(0.1 s)) / 10. Prints the best of five wall times and the ratios. Usage: bench/analyzer_peer.sh [BUILD_DIR]   (default build/)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bench=$build/bench/analyzer_bench
[[ -x $bench ]] || { echo "build $bench first" >&2; exit 1; }
command -v aubiopitch >/dev/null || { echo "aubiopitch missing (scripts/setup installs aubio-tools)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for seconds in 100 0.1; do
  sox -n -r 44100 -c 1 -b 16 "$tmp/tone$seconds.wav" synth "$seconds" sine 432 sine 648 \
    remix 1,2 gain -n -3 2>/dev/null
done

best_ms() {  # best wall time in ms of five runs of "$@"
  local best=
  for _ in 1 2 3 4 5; do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    local ms=$(((t1 - t0) / 1000))
    [[ -z $best || $ms -lt $best ]] && best=$ms
  done
  printf '%d.%03d' $((best / 1000)) $((best % 1000))
}

ours() {  # real time in ms of the analyser for one thread count (0 = all hardware threads)
  "$bench" --benchmark_filter="BM_AnalyzeTenSeconds/$1/" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["benchmarks"]; print("%.3f" % min(b["real_time"] for b in r if b.get("aggregate_name") in ("min","mean","median")))'
}

ours1=$(ours 1)
oursn=$(ours 0)
peer() {  # ms per 10 s of audio for one aubio method
  local long short
  long=$(best_ms aubiopitch -i "$tmp/tone100.wav" -p "$1" -B 4096 -H 2048)
  short=$(best_ms aubiopitch -i "$tmp/tone0.1.wav" -p "$1" -B 4096 -H 2048)
  python3 -c "print('%.3f' % (($long - $short) / 10))"
}
yin=$(peer yin)
yinfast=$(peer yinfast)
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }

printf '10 s window at 44.1 kHz (214 frames of 4096, lags 0..2047):\n'
printf '  velutone, 1 thread            %9s ms\n' "$ours1"
printf '  velutone, %2d threads           %9s ms\n' "$(nproc)" "$oursn"
printf '  aubiopitch -p yin             %9s ms   (%sx ours on 1 thread)\n' "$yin" "$(ratio "$yin" "$ours1")"
printf '  aubiopitch -p yinfast (FFT)   %9s ms   (%sx ours on 1 thread)\n' "$yinfast" "$(ratio "$yinfast" "$ours1")"
