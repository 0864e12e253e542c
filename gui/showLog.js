// The log: the station's recent lines with the time of each, read as they
// come (only what is new), or one of the log files of earlier days.
"use strict";

const maxLines = 20000;  // lines the page keeps; older ones leave it
let lines = [];          // [time, text]; time is "" for lines read from a file
let next = 0;            // the sequence of the station's next line; 0 for none read yet
let file = null;         // the log file shown: {name, start}; null for the live lines

function matches(line, filter) {
  return !filter || line[1].toLowerCase().includes(filter) || line[0].includes(filter);
}

// One line: its time (when the station sent one) and its text. Lines stay
// text with line ends, so copying from the page gives the log's lines.
function lineElement(line) {
  const row = document.createElement("span");
  if (line[0]) {
    const time = document.createElement("span");
    time.className = "time";
    time.textContent = line[0] + " ";
    row.appendChild(time);
  }
  row.appendChild(document.createTextNode(line[1] + "\n"));
  return row;
}

// Shows `added` lines at the end, or everything again when `added` is null.
function render(added) {
  const filter = $("filter").value.toLowerCase();
  const view = $("log");
  const atEnd = view.scrollTop + view.clientHeight >= view.scrollHeight - 4;
  const fragment = document.createDocumentFragment();
  for (const line of added || lines) if (matches(line, filter)) fragment.appendChild(lineElement(line));
  if (!added) view.textContent = "";
  view.appendChild(fragment);
  while (view.childElementCount > maxLines) view.firstElementChild.remove();
  const shown = filter ? view.childElementCount : lines.length;
  $("count").textContent = shown + " of " + lines.length + " lines" +
      (file ? " (" + file.name + ")" : "");
  if (($("follow").checked && !file) || atEnd) view.scrollTop = view.scrollHeight;
}

function keep(added) {
  lines = lines.concat(added);
  if (lines.length > maxLines) lines = lines.slice(lines.length - maxLines);
}

async function refreshLive() {
  const answer = await halvik.call("send_log_lines", next);
  if (file) return;  // the operator chose a file meanwhile
  if (answer.next < next) {
    // The station started again: its lines count from the start.
    next = 0;
    lines = [];
    render(null);
    return refreshLive();
  }
  const added = answer.lines.map((l) => [l[1], l[2]]);
  if (answer.missed > 0) added.unshift(["", "... " + answer.missed + " lines not shown (see the log file) ..."]);
  next = answer.next;
  keep(added);
  render(added);
  if (answer.lines.length && answer.lines[answer.lines.length - 1][0] + 1 < answer.next)
    return refreshLive();  // more than one answer holds
}

function textLines(text) {
  const out = text.split("\n");
  if (out.length && out[out.length - 1] === "") out.pop();
  return out.map((t) => ["", t]);
}

async function openFile(name, before) {
  const piece = before === undefined ? await halvik.call("send_log_file", name)
                                      : await halvik.call("send_log_file", name, before);
  if (!file || file.name !== name) return;
  file.start = piece.start;
  lines = textLines(piece.text).concat(before === undefined ? [] : lines);
  if (before === undefined) {
    render(null);
    $("log").scrollTop = $("log").scrollHeight;
  } else {
    render(null);
    $("log").scrollTop = 0;
  }
  $("earlier").hidden = piece.start === 0;
}

// One read at a time; a refresh asked for meanwhile (another file chosen)
// runs when the read in progress ends.
const refresh = oneAtATime(async () => {
  try {
    if (file) await openFile(file.name);
    else await refreshLive();
    $("message").textContent = "";
  } catch (e) {
    showError($("message"), e);
  }
});

async function listFiles() {
  try {
    const files = await halvik.call("send_log_files");
    const select = $("source");
    const chosen = select.value;
    while (select.options.length > 1) select.remove(1);
    for (const [name, size] of files) {
      const option = new Option(name + " (" + Math.ceil(size / 1024) + " KB)", name);
      select.add(option);
    }
    select.value = chosen;
  } catch (e) {
    showError($("message"), e);
  }
}

function choose() {
  const name = $("source").value;
  lines = [];
  next = 0;
  file = name ? {name, start: 0} : null;
  $("earlier").hidden = true;
  $("follow").disabled = !!file;
  render(null);
  refresh();
}

document.addEventListener("DOMContentLoaded", () => {
  $("filter").addEventListener("input", () => render(null));
  $("refresh").addEventListener("click", refresh);
  $("source").addEventListener("focus", listFiles);
  $("source").addEventListener("change", choose);
  $("earlier").addEventListener("click", () => {
    if (file) openFile(file.name, file.start).catch((e) => showError($("message"), e));
  });
  $("follow").addEventListener("change", () => { if ($("follow").checked) refresh(); });
  setInterval(() => { if ($("follow").checked && !file) refresh(); }, 2000);
  // After the connection was lost the station may have started again, its
  // lines counting from the start: the live lines are read anew.
  let wasUp = null;
  halvik.onConnection((up) => {
    if (up && wasUp === false && !file) {
      next = 0;
      lines = [];
      render(null);
      refresh();
    }
    wasUp = up;
  });
  listFiles();
  refresh();
});
