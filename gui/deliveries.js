// The outbox: deliveries pending, failed and delivered, with "Retry now" and
// "Drop" for the pending and failed ones. Reads the station again every few
// seconds.
"use strict";

const refreshMs = 3000;
const shown = {};  // table id -> the entries it shows, as JSON text

// Fills the table `id` with a row per entry: a cell per value of cells(entry),
// then the buttons when `withButtons`. A cell takes the class of its column's
// heading (times and buttons are kept on one line).
function fillTable(id, entries, cells, withButtons) {
  const text = JSON.stringify(entries);
  if (shown[id] === text) return;  // unchanged: no rebuild under the operator's pointer
  shown[id] = text;
  const headings = $(id).tHead.rows[0].cells;
  const rows = $(id).tBodies[0];
  rows.textContent = "";
  for (const entry of entries) {
    const row = rows.insertRow();
    row.dataset.id = entry.id;
    for (const value of cells(entry)) row.insertCell().textContent = value;
    if (withButtons) row.insertCell().append(...buttons(entry));
    for (const cell of row.cells) cell.className = headings[cell.cellIndex].className;
  }
}

function buttons(entry) {
  const retry = document.createElement("button");
  retry.textContent = "Retry now";
  retry.className = "retry";
  retry.addEventListener("click", () => act(entry, "retry_delivery", retry));
  const drop = document.createElement("button");
  drop.textContent = "Drop";
  drop.className = "drop";
  drop.addEventListener("click", () => {
    if (!confirm("Drop the " + entry.channel + " delivery to " + entry.description +
                 " (tone set " + entry.tone_set + ")? It will not be delivered.")) return;
    act(entry, "drop_delivery", drop);
  });
  return [retry, drop];
}

async function act(entry, operation, button) {
  button.disabled = true;
  try {
    await halvik.call(operation, entry.id);
    showOk($("message"), (operation === "drop_delivery" ? "Dropped: the " : "To be tried now: the ") +
                         entry.channel + " delivery to " + entry.description);
  } catch (e) {
    showError($("message"), e);
  } finally {
    button.disabled = false;
  }
  refresh();
}

// Under a table: what it shows when it is empty, or that it is cut short.
function note(id, listed, total, empty, which) {
  $(id).textContent = listed === 0 ? empty :
      listed < total ? "Shown: the " + listed + " " + which + " of " + total + "." : "";
}

async function read() {
  const d = await halvik.call("send_deliveries");
  fillTable("pending", d.pending, (e) => [
    e.created, e.channel, e.tone_set, e.description, e.attempts, e.next_attempt, e.last_reason,
  ], true);
  fillTable("failed", d.failed, (e) => [
    e.finished, e.channel, e.tone_set, e.description, e.attempts, e.created, e.last_reason,
  ], true);
  fillTable("delivered", d.delivered, (e) => [
    e.finished, e.channel, e.tone_set, e.description, e.attempts, e.created, e.last_reason,
  ], false);
  note("pending-note", d.pending.length, d.pending_count, "Nothing pending.", "oldest");
  note("failed-note", d.failed.length, d.failed_count, "No delivery failed.", "latest");
  note("delivered-note", d.delivered.length, d.delivered.length,
       "Nothing delivered since the station started.", "");
}

// One read at a time; a refresh asked for meanwhile (after a button) runs
// when the read in progress ends.
const refresh = oneAtATime(async () => {
  try {
    await read();
  } catch (e) {
    // The connection badge tells; the next refresh tries again.
  }
});

document.addEventListener("DOMContentLoaded", () => {
  halvik.onConnection((up) => {
    document.body.classList.toggle("stale", !up);
    if (up) refresh();
  });
  setInterval(refresh, refreshMs);
});
