#!/usr/bin/env bash
# Times our decode → pitch shift (-31.77 cents) → 192 kHz conversion chain against peers doing
# the same work on the same FLAC file in one run:
#   sox in.flac -n pitch -31.77 rate -v 192000
#   ffmpeg -i in.flac -af rubberband=pitch=0.981816,aresample=192000 -f null -   (when available)
# and prints each wall time (best of five), seconds of audio per second, and the ratios.
# Usage: bench/chain_vs_sox.sh [BUILD_DIR] [SECONDS]   (defaults: build/, 60 s of audio)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-60}
bench=$build/bench/chain_bench
[[ -x $bench ]] || { echo "build $bench first" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
in=$tmp/in.flac
# Music-like stereo material: two chords with some noise, 16-bit FLAC at 44.1 kHz.
sox -n -r 44100 -c 2 -b 16 "$in" synth "$seconds" sine 220 sine 330 pinknoise \
  remix 1,3 2,3 gain -n -3 2>/dev/null

best_s() {  # best wall time in seconds of five runs of "$@"
  local best=
  for _ in 1 2 3 4 5; do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    local ns=$((t1 - t0))
    [[ -z $best || $ns -lt $best ]] && best=$ns
  done
  python3 -c "print('%.3f' % ($best / 1e9))"
}

ours=$(VELUTONE_CHAIN_FILE=$in "$bench" --benchmark_filter=BM_DecodeShiftResample \
  --benchmark_repetitions=5 --benchmark_format=json 2>/dev/null |
  python3 -c 'import json,sys; r=json.load(sys.stdin)["benchmarks"]; print("%.3f" % (min(b["real_time"] for b in r if b.get("run_type")=="iteration")/1000))')
sox_s=$(best_s sox "$in" -n pitch -31.77 rate -v 192000)

line() { python3 -c "print('%-34s %8.3f s  %7.1f x real time' % ('$1', $2, $seconds / $2))"; }
echo "$seconds s of stereo 44.1 kHz FLAC, -31.77 cents, to 192 kHz"
line "ours (decode, shift, resample)" "$ours"
line "sox pitch -31.77 rate -v 192000" "$sox_s"
python3 -c "print('sox / ours: %.2f (above 1: ours is faster)' % ($sox_s / $ours))"
filters=$(ffmpeg -hide_banner -filters 2>/dev/null || true)
if grep -q ' rubberband ' <<<"$filters"; then
  rb_s=$(best_s ffmpeg -v error -i "$in" -af rubberband=pitch=0.981816,aresample=192000 -f null -)
  line "ffmpeg rubberband + aresample" "$rb_s"
  python3 -c "print('ffmpeg rubberband / ours: %.2f' % ($rb_s / $ours))"
fi
