// A live plot of the frequency estimate and the block level: of the
// station's one input, or of the receiver chosen when it has receivers.
"use strict";

const samples = [];  // {t, level, freq, loud}
const keepSeconds = 600;
let threshold = null;
let paused = false;
let lastFreq = null;

function track(t, level, freq) {
  // pass_freq keeps the last loud block's estimate: a sample is loud when the
  // level is above the threshold.
  const loud = threshold !== null && level > threshold;
  samples.push({t, level, freq, loud});
  while (samples.length && samples[0].t < t - keepSeconds) samples.shift();
}

function steadyTones() {
  const runs = [];
  let run = null;
  for (const s of samples) {
    if (s.loud && s.freq > 0 && run && Math.abs(s.freq - run.mean) <= run.mean * 0.015) {
      run.values.push(s.freq);
      run.end = s.t;
      run.mean = run.values.reduce((a, b) => a + b, 0) / run.values.length;
    } else {
      if (run && run.values.length >= 3) runs.push(run);
      run = s.loud && s.freq > 0 ? {start: s.t, end: s.t, values: [s.freq], mean: s.freq} : null;
    }
  }
  if (run && run.values.length >= 3) runs.push(run);
  return runs.slice(-12).reverse();
}

function showTones() {
  const body = $("tones");
  body.textContent = "";
  for (const run of steadyTones()) {
    const row = document.createElement("tr");
    const spread = Math.max(...run.values) - Math.min(...run.values);
    for (const text of [new Date(run.start * 1000).toLocaleTimeString(), run.mean.toFixed(1),
                        (run.end - run.start + 0.2).toFixed(1), spread.toFixed(1)]) {
      const cell = document.createElement("td");
      cell.textContent = text;
      row.appendChild(cell);
    }
    body.appendChild(row);
  }
}

function draw() {
  const canvas = $("plot");
  const g = canvas.getContext("2d");
  const w = canvas.width, h = canvas.height;
  const left = 60, right = 70, top = 14, bottom = 30;
  const pw = w - left - right, ph = h - top - bottom;
  const span = Number($("span").value);
  const now = samples.length ? samples[samples.length - 1].t : Date.now() / 1000;
  const t0 = now - span;
  const loudFreqs = samples.filter((s) => s.loud && s.t >= t0).map((s) => s.freq);
  const maxFreq = Math.max(2000, ...loudFreqs.map((f) => Math.ceil(f / 500) * 500));
  const maxLevel = 32768;
  const x = (t) => left + ((t - t0) / span) * pw;
  const yf = (f) => top + ph - (f / maxFreq) * ph;
  const yl = (l) => top + ph - (Math.min(l, maxLevel) / maxLevel) * ph;

  g.clearRect(0, 0, w, h);
  g.font = "12px sans-serif";
  g.strokeStyle = "#e3e6ea";
  g.fillStyle = "#5b6575";
  g.lineWidth = 1;
  for (let i = 0; i <= 5; i++) {
    const f = (maxFreq * i) / 5;
    const y = yf(f);
    g.beginPath(); g.moveTo(left, y); g.lineTo(left + pw, y); g.stroke();
    g.textAlign = "right"; g.fillText(f.toFixed(0), left - 6, y + 4);
    g.textAlign = "left"; g.fillText(((maxLevel * i) / 5).toFixed(0), left + pw + 6, y + 4);
  }
  const step = span <= 120 ? 15 : 60;
  g.textAlign = "center";
  for (let s = 0; s <= span; s += step) {
    const xx = x(now - s);
    g.beginPath(); g.moveTo(xx, top); g.lineTo(xx, top + ph); g.stroke();
    g.fillText(s === 0 ? "now" : "-" + s + " s", xx, h - 10);
  }
  g.save();
  g.translate(14, top + ph / 2); g.rotate(-Math.PI / 2); g.textAlign = "center";
  g.fillText("Hz", 0, 0);
  g.restore();

  // Level as a grey line.
  g.strokeStyle = "#9aa3ae";
  g.beginPath();
  let started = false;
  for (const s of samples) {
    if (s.t < t0) continue;
    if (!started) { g.moveTo(x(s.t), yl(s.level)); started = true; } else g.lineTo(x(s.t), yl(s.level));
  }
  g.stroke();

  // Threshold.
  if (threshold !== null) {
    g.strokeStyle = "#d9534f";
    g.lineWidth = 2;
    g.beginPath(); g.moveTo(left, yl(threshold)); g.lineTo(left + pw, yl(threshold)); g.stroke();
    g.lineWidth = 1;
  }

  // Frequencies of loud blocks.
  g.fillStyle = "#2257a5";
  for (const s of samples) {
    if (s.t < t0 || !s.loud || s.freq <= 0) continue;
    g.beginPath(); g.arc(x(s.t), yf(s.freq), 2.5, 0, 2 * Math.PI); g.fill();
  }
  g.strokeStyle = "#98a2b3";
  g.strokeRect(left, top, pw, ph);
}

// The receivers of receivers.cfg (none: the station's one input) and the
// name of the one plotted.
let receivers = [];
let chosen = null;

// Shows the choice of receiver when there are receivers; keeps the one
// chosen while it is there, else takes the first.
function showReceivers(list) {
  receivers = list;
  const names = list.map((r) => r.name);
  const select = $("receiver");
  if (JSON.stringify(names) !== JSON.stringify([...select.options].map((o) => o.value))) {
    select.textContent = "";
    for (const name of names) {
      const option = document.createElement("option");
      option.value = name;
      option.textContent = name;
      select.appendChild(option);
    }
  }
  $("receiver-choice").hidden = names.length === 0;
  const keep = names.includes(chosen) ? chosen : names.length ? names[0] : null;
  if (keep !== null) select.value = keep;
  if (keep !== chosen) choose(keep);
}

// Plots `name` from now on: what was plotted before is cleared.
function choose(name) {
  chosen = name;
  samples.length = 0;
  $("now-freq").textContent = "0.0";
  $("now-level").textContent = "0";
  showThreshold();
  draw();
  showTones();
}

// The threshold of the receiver plotted.
function showThreshold() {
  const receiver = receivers.find((r) => r.name === chosen);
  if (!receiver) return;
  threshold = Number(receiver.threshold);
  $("now-threshold").textContent = String(receiver.threshold);
}

async function loadThreshold() {
  try {
    showReceivers(await halvik.call("send_receivers"));
  } catch (e) {
    // Shown by the connection badge; the choice stays as it was.
  }
  if (chosen !== null) {
    showThreshold();
    return;
  }
  try {
    const slider = await halvik.call("pass_squelch_slider_level");
    threshold = Number(slider[0]);
    $("now-threshold").textContent = slider[0];
  } catch (e) {
    $("now-threshold").textContent = "unknown";
  }
}

async function poll() {
  try {
    const asked = chosen;
    const args = asked === null ? [] : [asked];
    const [level, freq] = await Promise.all(
        [halvik.call("pass_max_audio_level", ...args), halvik.call("pass_freq", ...args)]);
    // An answer for the receiver plotted before a switch is not drawn.
    if (!paused && asked === chosen) {
      track(Date.now() / 1000, Number(level), Number(freq));
      $("now-freq").textContent = Number(freq).toFixed(1);
      $("now-level").textContent = level;
    }
  } catch (e) {
    // Shown by the connection badge.
  }
  setTimeout(poll, 200);
}

document.addEventListener("DOMContentLoaded", () => {
  $("pause").addEventListener("click", () => {
    paused = !paused;
    $("pause").textContent = paused ? "Go on" : "Pause";
  });
  $("span").addEventListener("change", draw);
  $("receiver").addEventListener("change", () => choose($("receiver").value));
  halvik.onConnection((up) => { if (up) loadThreshold(); });
  setInterval(loadThreshold, 10000);
  setInterval(() => { if (!paused) { draw(); showTones(); } }, 500);
  poll();
});
