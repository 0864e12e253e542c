#!/usr/bin/env bash
# CPU of a listening station with the GUI served (--gui), over a quiet minute:
# first with no page open, then with index.html and FFTtest.html open and
# polling in headless chromium. Prints the station's CPU as % of one core.
# Usage: bench/gui_idle_cpu.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
seconds=${2:-60}
work=$(mktemp -d)
trap 'kill "$station" 2>/dev/null || true; rm -rf "$work"' EXIT
port=$((19500 + RANDOM % 400))
cat > "$work/config.cfg" <<CFG
[Section1]
tone_offset = 0.0
mp3_bitrate = 32k
input_device_index = 0
output_device_index = 0
audio_threshold = 1000
gui_remote_access_port = $port
CFG
cp "$repo/examples/tones.cfg" "$work/"
sox -n -r 11025 -b 16 -c 1 "$work/quiet.wav" synth 1 sine 0 vol 0
(cd "$work" && exec "$build/halvik" --gui --audio-file quiet.wav > "$work/terminal.txt" 2>&1) &
station=$!
sleep 3

cpu_ticks() { awk '{print $14 + $15}' "/proc/$station/stat"; }
measure() {
  local before after
  before=$(cpu_ticks)
  sleep "$seconds"
  after=$(cpu_ticks)
  awk -v t=$((after - before)) -v s="$seconds" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.2f %% of one core\n", 100 * t / hz / s }'
}

echo "station idle, no page open:          $(measure)"
# Playwright from the browser test's packages (scripts/setup installs them).
(cd "$repo/tests/e2e/browser" && node --input-type=module - "$port" "$seconds") <<'JS' &
import {chromium} from "playwright-core";
const [port, seconds] = process.argv.slice(2);
const browser = await chromium.launch({executablePath: "/usr/bin/chromium", headless: true,
                                       args: ["--no-sandbox", "--disable-gpu"]});
for (const page of ["index.html", "FFTtest.html"])
  await (await browser.newPage()).goto(`http://127.0.0.1:${port}/${page}`);
await new Promise((r) => setTimeout(r, (Number(seconds) + 8) * 1000));
await browser.close();
JS
browser=$!
sleep 4
echo "index.html and FFTtest.html polling: $(measure)"
wait "$browser"
