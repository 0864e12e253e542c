// The current log file, with follow mode and a filter.
"use strict";

let text = "";

function render() {
  const filter = $("filter").value.toLowerCase();
  const lines = text.split("\n");
  if (lines.length && lines[lines.length - 1] === "") lines.pop();
  const shown = filter ? lines.filter((l) => l.toLowerCase().includes(filter)) : lines;
  const view = $("log");
  const atEnd = view.scrollTop + view.clientHeight >= view.scrollHeight - 4;
  view.textContent = shown.join("\n");
  $("count").textContent = shown.length + " of " + lines.length + " lines";
  if ($("follow").checked || atEnd) view.scrollTop = view.scrollHeight;
}

async function refresh() {
  try {
    text = await halvik.call("send_log_data");
    $("message").textContent = "";
    render();
  } catch (e) {
    showError($("message"), e);
  }
}

document.addEventListener("DOMContentLoaded", () => {
  $("filter").addEventListener("input", render);
  $("refresh").addEventListener("click", refresh);
  $("follow").addEventListener("change", () => { if ($("follow").checked) refresh(); });
  setInterval(() => { if ($("follow").checked) refresh(); }, 2000);
  refresh();
});
