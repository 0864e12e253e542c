#!/usr/bin/env bash
# Detection under load: a station on the sound card (PortAudio through a
# private PulseAudio server) hears a page every 21 s, cycling through three
# tone sets that each record 50 s, so three groups record, convert and mail
# (to a local SMTP server) at once for the whole run. Meanwhile the GUI has
# index.html and FFTtest.html open and polling in headless chromium, and
# adminMessage.html sends an e-mail every 30 s. Reports the input overflows
# of the detection stream, the recordings and e-mails, and the station's CPU,
# idle and under load. Usage:
#   bench/alert_load.sh [BUILD_DIR] [MINUTES]      (default: build, 10)
# With ALERT_LOAD_LOG=FILE the station's terminal output is kept there.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
halvik=$(cd "${1:-$repo/build}" && pwd)/halvik
minutes=${2:-10}
tmp=$(mktemp -d)
player=""
station=""
smtp=""
browser=""
cleanup() {
  [ -n "$player" ] && kill "$player" 2>/dev/null || true
  [ -n "$browser" ] && kill "$browser" 2>/dev/null || true
  [ -n "$smtp" ] && kill "$smtp" 2>/dev/null || true
  [ -n "$station" ] && kill -TERM "$station" 2>/dev/null && wait "$station" 2>/dev/null || true
  "$repo/scripts/test-pulse" stop "$tmp/pulse" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

"$repo/scripts/test-pulse" start "$tmp/pulse" >/dev/null 2>&1
eval "$("$repo/scripts/test-pulse" env "$tmp/pulse")"

# Three two-tone pages, each followed by speech and noise up to 21 s.
frequencies=("603.0 1200.0" "853.2 960.0" "1500.0 2000.0")
espeak-ng -s 150 -w "$tmp/voice.wav" \
  "Engine one, engine two, respond to a structure fire at the corner of Main and Fifth." \
  >/dev/null 2>&1
sox "$tmp/voice.wav" -r 11025 -c 1 -b 16 "$tmp/voice11.wav"
segments=()
for i in 0 1 2; do
  read -r a b <<<"${frequencies[$i]}"
  sox -n -r 11025 -c 1 -b 16 "$tmp/tones$i.wav" synth 1 sine "$a" vol 0.5 : synth 3 sine "$b" vol 0.5
  sox "$tmp/tones$i.wav" "$tmp/voice11.wav" "$tmp/segment$i.wav" pad 0 30 trim 0 21
  segments+=("$tmp/segment$i.wav")
done
cycles=$(((minutes * 60 + 62) / 63))
all=()
for ((c = 0; c < cycles; c++)); do all+=("${segments[@]}"); done
sox "${all[@]}" "$tmp/radio.wav"

mkdir "$tmp/station" "$tmp/mail"
/usr/bin/python3 "$repo/tests/support/smtp_server.py" --dir "$tmp/mail" >"$tmp/smtp.out" 2>&1 &
smtp=$!
until grep -q '^PORT ' "$tmp/smtp.out"; do sleep 0.05; done
smtp_port=$(awk '/^PORT /{print $2}' "$tmp/smtp.out")
gui_port=$((19100 + RANDOM % 400))
cat >"$tmp/station/config.cfg" <<EOF
[Section1]
tone_offset = 0.0
mp3_bitrate = 32k
audio_threshold = 1000
input_device_index = 0
output_device_index = 0
audio_channel = mono
email_server = 127.0.0.1
email_port = $smtp_port
email_security = none
email_authentication = 0
email_user = station@example.org
gui_remote_access_port = $gui_port
EOF
: >"$tmp/station/tones.cfg"
for i in 0 1 2; do
  read -r a b <<<"${frequencies[$i]}"
  cat >>"$tmp/station/tones.cfg" <<EOF
[Tone$((i + 1))]
Description = Engine $((i + 1))
Atone = $a
Atonelength = 1
Btone = $b
Btonelength = 3
record_seconds = 50
mp3_Emails = crew$((i + 1))@example.org
amr_Emails = pager$((i + 1))@example.org

EOF
done

# The station's own CPU, and with its waited-for children (ffmpeg) added.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
cpu_ticks_with_children() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat"; }
ticks_per_second=$(getconf CLK_TCK)

"$halvik" --gui --workdir "$tmp/station" >"$tmp/station.out" 2>&1 &
station=$!
while [ ! -e "$tmp/station/logfiles/heartbeat.log" ]; do sleep 0.05; done

idle_seconds=20
idle_start=$(cpu_ticks "$station")
sleep "$idle_seconds"
idle_ticks=$(($(cpu_ticks "$station") - idle_start))

load_start=$(cpu_ticks "$station")
load_all_start=$(cpu_ticks_with_children "$station")
start=$(date +%s)
paplay --device=radio "$tmp/radio.wav" &
player=$!
# Playwright from the browser test's packages (scripts/setup installs them).
(cd "$repo/tests/e2e/browser" && exec node --input-type=module - "$gui_port") >"$tmp/browser.out" 2>&1 <<'JS' &
import {chromium} from "playwright-core";
const [port] = process.argv.slice(2);
const base = `http://127.0.0.1:${port}`;
const browser = await chromium.launch({executablePath: "/usr/bin/chromium", headless: true,
                                       args: ["--no-sandbox", "--disable-gpu"]});
for (const page of ["index.html", "FFTtest.html"]) await (await browser.newPage()).goto(`${base}/${page}`);
const admin = await browser.newPage();
await admin.goto(`${base}/adminMessage.html`);
let sent = 0;
for (;;) {
  await admin.fill("#to", "chief@example.org");
  await admin.fill("#body", `Load test message ${sent + 1}`);
  await admin.evaluate(() => { document.querySelector("#message").textContent = ""; });
  await admin.click("#send");
  // The page says "Sending..." until the station answers.
  await admin.waitForFunction(() => /^(Sent|Not sent)/.test(document.querySelector("#message").textContent),
                              null, {timeout: 60000});
  if ((await admin.textContent("#message")).startsWith("Sent")) console.log(`SENT ${++sent}`);
  else console.log(`NOT SENT: ${await admin.textContent("#message")}`);
  await new Promise((r) => setTimeout(r, 30000));
}
JS
browser=$!
wait "$player" || true
player=""
kill "$browser" 2>/dev/null || true
wait "$browser" 2>/dev/null || true
browser=""
sleep 60 # the last groups finish recording and converting
elapsed=$(($(date +%s) - start))
load_ticks=$(($(cpu_ticks "$station") - load_start))
load_all_ticks=$(($(cpu_ticks_with_children "$station") - load_all_start))

kill -TERM "$station"
wait "$station" || true
station=""

log=$(cat "$tmp/station.out")
[ -n "${ALERT_LOAD_LOG:-}" ] && cp "$tmp/station.out" "$ALERT_LOAD_LOG"
overflow_lines=$(grep -c "Audio input overflow" <<<"$log" || true)
pages_played=$((cycles * 3))
groups=$(grep -c "done converting to MP3" <<<"$log" || true)

idle_pct=$(echo "scale=2; 100 * $idle_ticks / $ticks_per_second / $idle_seconds" | bc)
load_pct=$(echo "scale=2; 100 * $load_ticks / $ticks_per_second / $elapsed" | bc)
all_pct=$(echo "scale=2; 100 * $load_all_ticks / $ticks_per_second / $elapsed" | bc)
per_stream=$(echo "scale=2; ($load_pct - $idle_pct) / 3" | bc)
echo "run: $minutes min of audio, $pages_played pages played (every 21 s, three tone sets)"
echo "recordings converted to MP3: $groups"
echo "e-mails accepted by the SMTP server: $(find "$tmp/mail" -name 'msg-*.json' | wc -l)"
echo "adminMessage.html e-mails sent: $(grep -c '^SENT' "$tmp/browser.out" || true), not sent: $(grep -c '^NOT SENT' "$tmp/browser.out" || true)"
echo "input overflow reports on the detection stream: $overflow_lines"
grep "Audio input overflow" <<<"$log" | head -5 || true
echo "station CPU idle: ${idle_pct} % of one core"
echo "station CPU with three groups recording and converting: ${load_pct} % of one core"
echo "  with the ffmpeg conversions: ${all_pct} % of one core"
echo "per recording stream (station above idle, ffmpeg not counted): ${per_stream} %"
