#!/usr/bin/env bash
# Start-up time (launch to the main loop's first heartbeat) and resident
# memory of a listening station, once on the sound card (PortAudio through a
# private PulseAudio server) and once on --audio-file. Usage:
#   bench/station_footprint.sh [BUILD_DIR]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
halvik=$(cd "${1:-$repo/build}" && pwd)/halvik
tmp=$(mktemp -d)
trap '"$repo/scripts/test-pulse" stop "$tmp/pulse" >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT

"$repo/scripts/test-pulse" start "$tmp/pulse" >/dev/null 2>&1
eval "$("$repo/scripts/test-pulse" env "$tmp/pulse")"

measure() {
  local label=$1
  shift
  local best=""
  for run in 1 2 3; do
    rm -rf "$tmp/station" && mkdir "$tmp/station" && cp "$repo/examples/config.cfg" "$repo/examples/tones.cfg" "$tmp/station/"
    local start end
    start=$(date +%s.%N)
    "$halvik" --workdir "$tmp/station" "$@" >/dev/null 2>&1 &
    local pid=$!
    while [ ! -e "$tmp/station/logfiles/heartbeat.log" ]; do sleep 0.005; done
    end=$(date +%s.%N)
    sleep 5  # idle listening
    local rss private
    rss=$(awk '/VmRSS/{print $2}' /proc/$pid/status)
    private=$(awk '/Private_Dirty/{s+=$2} END{print s}' /proc/$pid/smaps)
    kill -TERM $pid
    wait $pid || true
    printf '%-12s run %d: start-up %.3f s, resident %d kB, private dirty %d kB\n' \
      "$label" "$run" "$(echo "$end - $start" | bc)" "$rss" "$private"
  done
}

measure "sound card"
measure "audio file" --audio-file "$repo/examples/demo-page.wav"
