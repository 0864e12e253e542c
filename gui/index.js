// The start page: level, frequency, squelch, devices, recent pages, tone
// sets in force, deliveries pending, status lines; with receivers.cfg, each
// receiver's input, level, frequency and state.
"use strict";

const fullScale = 32768;
const staleAfterMs = 2000;  // no answer for this long: the values are not live
let threshold = 1;
let lastAnswer = 0;         // when the station last answered a poll (ms)
let reachable = false;

// Live values turn grey while the station does not answer.
function showReachable() {
  const live = reachable && Date.now() - lastAnswer < staleAfterMs;
  document.body.classList.toggle("stale", !live);
  $("stale").hidden = live;
}

// Fills the table `id` with one row per item: its cells are [text, class].
function fillTable(id, items, cells) {
  const rows = $(id).tBodies[0];
  rows.textContent = "";
  for (const item of items) {
    const row = rows.insertRow();
    for (const [text, className] of cells(item)) {
      const td = row.insertCell();
      td.textContent = text;
      if (className) td.className = className;
    }
  }
}

async function loadHistory() {
  try {
    const [pages, sets, deliveries, health] = await Promise.all([
      halvik.call("send_recent_pages"), halvik.call("send_tone_sets"),
      halvik.call("send_deliveries_pending"), halvik.call("send_health"),
    ]);
    // A station that may not hear pages says so above everything else.
    $("health").textContent = health.length ?
        "The station may not hear pages: " + health.map((c) => c.text).join(", ") : "";
    $("health").hidden = health.length === 0;
    $("deliveries-pending").textContent = "Deliveries pending: " + deliveries;
    $("deliveries-pending").classList.toggle("bad", deliveries > 0);
    fillTable("pages", pages, (page) => [
      [page.time], [page.toneset], [page.description],
      [page.state + (page.detail ? ": " + page.detail : ""),
       page.state === "delivered" ? "ok" : page.state === "not delivered" ? "bad" : ""],
    ]);
    $("no-pages").hidden = pages.length > 0;
    fillTable("tone-sets", sets, (set) => [
      [set.toneset], [set.description], [set.tones],
      [set.listening ? "listening" : "held after a page", set.listening ? "" : "muted"],
    ]);
    $("no-tone-sets").hidden = sets.length > 0;
  } catch (e) {
    // The connection badge and the grey values tell.
  }
}

function meterPosition(value) {
  // A square-root scale shows quiet levels too.
  const v = Math.max(0, Math.min(fullScale, value));
  return (Math.sqrt(v / fullScale) * 100).toFixed(2) + "%";
}

function showThreshold(value) {
  threshold = value;
  $("meter-threshold").style.left = meterPosition(value);
  $("squelch").value = String(Math.max(1, Math.min(fullScale, Math.round(value))));
  $("squelch-value").value = String(value);
}

function fillDevices(select, names, chosen) {
  select.textContent = "";
  for (const name of names) {
    const option = document.createElement("option");
    option.value = name;
    option.textContent = name;
    option.selected = name === chosen;
    select.appendChild(option);
  }
}

function showStatusLine(line) {
  const box = $("status-lines");
  box.textContent += line.endsWith("\n") ? line : line + "\n";
  box.scrollTop = box.scrollHeight;
}

// Standing problems of the station, shown once per page.
const shownNotices = new Set();
async function loadNotices() {
  try {
    for (const notice of await halvik.call("send_station_notices")) {
      if (shownNotices.has(notice)) continue;
      shownNotices.add(notice);
      showStatusLine(notice);
    }
  } catch (e) {
    // An older station without notices: nothing to show.
  }
}

async function loadStation() {
  loadNotices();
  try {
    const [version, instance, kelo] = await halvik.call("send_version");
    $("version").textContent = version;
    $("instance").textContent = instance.trim() === "" ? "-" : instance;
    $("kelo").textContent = kelo ? "in use" : "not set up";
  } catch (e) {
    showError($("squelch-message"), e);
  }
  try {
    const [level, inputs, outputs, input, output] = await halvik.call("pass_squelch_slider_level");
    showThreshold(Number(level));
    fillDevices($("input-device"), inputs, input);
    fillDevices($("output-device"), outputs, output);
  } catch (e) {
    showError($("device-message"), e);
  }
}

// A small level meter of a receiver's row: the fill, the receiver's
// threshold line, and the number.
function receiverMeter() {
  const box = document.createElement("div");
  box.className = "level-cell";
  const meter = document.createElement("div");
  meter.className = "meter small live";
  meter.title = "Level of the last block; the dark line is the receiver's squelch threshold";
  const fill = document.createElement("div");
  fill.className = "fill";
  const mark = document.createElement("div");
  mark.className = "threshold";
  meter.append(fill, mark);
  const number = document.createElement("span");
  number.className = "level-value";
  box.append(meter, number);
  return box;
}

// The receivers of receivers.cfg, one row each: the rows are made again
// when the receivers change and otherwise updated in place, so that the
// meters move. Without receivers the page shows the one input as before.
let receiverLayout = "[]";
function showReceivers(receivers) {
  const any = receivers.length > 0;
  $("receivers-panel").hidden = !any;
  $("receivers-squelch").hidden = !any;
  // The station's own input is not listened to beside receivers: its
  // readouts would stand at 0.
  $("input-readouts").style.display = any ? "none" : "";
  $("meter").hidden = any;
  const rows = $("receivers").tBodies[0];
  const layout = JSON.stringify(receivers.map((r) => [r.name, r.input, r.channel]));
  if (layout !== receiverLayout) {
    receiverLayout = layout;
    rows.textContent = "";
    for (const receiver of receivers) {
      const row = rows.insertRow();
      row.insertCell().textContent = receiver.name;
      const input = row.insertCell();
      input.className = "text";
      input.textContent = receiver.channel === "mono" ? receiver.input :
          receiver.input + ", " + receiver.channel;
      row.insertCell().appendChild(receiverMeter());
      row.insertCell().className = "time";
      row.insertCell();
    }
  }
  receivers.forEach((receiver, i) => {
    const row = rows.rows[i];
    const [, , level, freq, state] = row.cells;
    level.querySelector(".fill").style.width = meterPosition(Number(receiver.level));
    level.querySelector(".threshold").style.left = meterPosition(Number(receiver.threshold));
    level.querySelector(".level-value").textContent = String(receiver.level);
    freq.textContent = Number(receiver.frequency).toFixed(1) + " Hz";
    state.textContent = receiver.lost ? "input lost" : "listening";
    state.className = receiver.lost ? "bad" : "ok";
    row.classList.toggle("lost", receiver.lost === true);
  });
}

async function poll() {
  try {
    const [level, freq, receivers] = await Promise.all(
        [halvik.call("pass_max_audio_level"), halvik.call("pass_freq"), halvik.call("send_receivers")]);
    const value = Number(level);
    $("level").textContent = level;
    $("freq").textContent = Number(freq).toFixed(1);
    $("meter-fill").style.width = meterPosition(value);
    $("meter").classList.toggle("loud", value > threshold);
    showReceivers(Array.isArray(receivers) ? receivers : []);
    lastAnswer = Date.now();
  } catch (e) {
    // The connection badge tells; polling goes on.
  }
  setTimeout(poll, 250);
}

async function setThreshold(value) {
  if (!Number.isFinite(value) || value < 0) {
    showError($("squelch-message"), "The threshold is a number of 0 or more");
    return;
  }
  showThreshold(value);
  try {
    await halvik.call("update_squelch_slider_level", value);
    showOk($("squelch-message"), "Threshold " + value + " saved");
  } catch (e) {
    showError($("squelch-message"), e);
  }
}

async function changeDevice(operation, select) {
  $("device-message").textContent = "Switching...";
  try {
    await halvik.call(operation, select.value);
    showOk($("device-message"), select.value + " in use");
  } catch (e) {
    showError($("device-message"), e);
    loadStation();
  }
}

document.addEventListener("DOMContentLoaded", () => {
  $("squelch").addEventListener("input", () => showThreshold(Number($("squelch").value)));
  $("squelch").addEventListener("change", () => setThreshold(Number($("squelch").value)));
  $("squelch-value").addEventListener("change", () => setThreshold(Number($("squelch-value").value)));
  $("input-device").addEventListener("change", () => changeDevice("update_audio_input_device", $("input-device")));
  $("output-device").addEventListener("change", () => changeDevice("update_audio_output_device", $("output-device")));
  $("exit").addEventListener("click", async () => {
    if (!confirm("Stop the station? It will not listen for pages until it is started again.")) return;
    try {
      await halvik.call("exit");
    } catch (e) {
      // The connection ends with the station.
    }
    showOk($("exit-message"), "The station was asked to stop.");
  });
  halvik.onStatusLine((line) => {
    showStatusLine(line);
    loadHistory();
  });
  halvik.onConnection((up) => {
    reachable = up;
    showReachable();
    if (up) {
      loadStation();
      loadHistory();
    }
  });
  setInterval(showReachable, 500);
  setInterval(loadHistory, 5000);
  poll();
});
