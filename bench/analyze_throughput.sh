#!/usr/bin/env bash
# Throughput of `halvik --analyze` and `halvik --discover` on one hour of
# audio, against merely reading the same file.
#
#   bench/analyze_throughput.sh [BUILD_DIR]      (default: build)
#
# The hour is loud throughout (speech-like sound and noise, so every block goes
# through the full analysis) with a page of one of ten tone sets every five
# minutes; analyze_bench --make-hour writes it with its tones.cfg and
# config.cfg. Each figure is the best of five runs, with the file in the page
# cache; the process runs on one core (taskset) when taskset is there.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
runs=5

cmake --build "$build" -j2 --target halvik analyze_bench >/dev/null
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$build/bench/analyze_bench" --make-hour "$dir"
cat "$dir/hour.wav" >/dev/null

one_core=()
command -v taskset >/dev/null && one_core=(taskset -c 0)

# "elapsed cpu" seconds of the best of `runs` runs of the command (lowest
# elapsed time), with microsecond resolution.
best_of() {
  /usr/bin/python3 - "$runs" "$@" <<'PY'
import resource, subprocess, sys, time
runs, cmd = int(sys.argv[1]), sys.argv[2:]
best = None
for _ in range(runs):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if best is None or elapsed < best[0]:
        best = (elapsed, cpu)
print(f"{best[0]:.4f} {best[1]:.4f}")
PY
}

analyze=("${one_core[@]}" "$build/halvik" --workdir "$dir" --analyze "$dir/hour.wav")
if ! "${analyze[@]}" >"$dir/pages.txt" 2>"$dir/errors.txt"; then
  echo "halvik --analyze failed:" >&2
  cat "$dir/errors.txt" >&2
  exit 1
fi
discover=("${one_core[@]}" "$build/halvik" --workdir "$dir" --discover "$dir/hour.wav")
if ! "${discover[@]}" >"$dir/findings.txt" 2>"$dir/errors.txt"; then
  echo "halvik --discover failed:" >&2
  cat "$dir/errors.txt" >&2
  exit 1
fi
read_file=("${one_core[@]}" cat "$dir/hour.wav")

size=$(stat -c %s "$dir/hour.wav")
pages=$(wc -l <"$dir/pages.txt")
found=$(grep -cP '\t(page|long)\t' "$dir/findings.txt" || true)
sets=$(cut -f3 "$dir/findings.txt" | grep -v '^tone_set$' | sort -u | grep -c . || true)
read -r analyze_s analyze_cpu < <(best_of "${analyze[@]}")
read -r discover_s discover_cpu < <(best_of "${discover[@]}")
read -r read_s read_cpu < <(best_of "${read_file[@]}")

echo "file:                $((size / 1000000)) MB, 3600 s of audio, $pages pages found (12 expected)"
echo "halvik --analyze:    ${analyze_s} s elapsed, ${analyze_cpu} s CPU (best of $runs)"
echo "halvik --discover:   ${discover_s} s elapsed, ${discover_cpu} s CPU (best of $runs), $found pages and long tones in $sets tone sets (12 in 10 expected)"
echo "reading the file:    ${read_s} s elapsed, ${read_cpu} s CPU (cat, best of $runs)"
awk -v a="$analyze_s" -v c="$analyze_cpu" -v d="$discover_s" -v e="$discover_cpu" -v r="$read_s" 'BEGIN {
  printf "real-time factor:    --analyze %.0fx (elapsed), %.0fx (CPU)\n", 3600 / a, 3600 / c
  printf "                     --discover %.0fx (elapsed), %.0fx (CPU)\n", 3600 / d, 3600 / e
  printf "analysis / reading:  %.1fx (elapsed)\n", a / r
}'
