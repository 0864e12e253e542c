// The recordings in the folder audio, newest first, playable in the page.
"use strict";

const playable = /\.(mp3|wav)$/i;

function sizeText(bytes) {
  if (bytes === null) return "-";
  if (bytes < 1024) return bytes + " B";
  if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + " kB";
  return (bytes / 1024 / 1024).toFixed(2) + " MB";
}

// Size and time from the file itself (the list has names only).
async function details(name) {
  try {
    const response = await fetch("audio/" + encodeURIComponent(name), {method: "HEAD"});
    if (!response.ok) return {size: null, time: null};
    const size = Number(response.headers.get("Content-Length"));
    const modified = response.headers.get("Last-Modified");
    return {size, time: modified ? new Date(modified) : null};
  } catch (e) {
    return {size: null, time: null};
  }
}

async function refresh() {
  const body = $("files");
  try {
    const names = JSON.parse(await halvik.call("send_audio_files"));
    const rows = await Promise.all(names.map(async (name) => ({name, ...(await details(name))})));
    rows.sort((a, b) => (b.time ? b.time.getTime() : 0) - (a.time ? a.time.getTime() : 0) ||
                        b.name.localeCompare(a.name));
    body.textContent = "";
    for (const row of rows) {
      const tr = document.createElement("tr");
      const name = document.createElement("td");
      const link = document.createElement("a");
      link.href = "audio/" + encodeURIComponent(row.name);
      link.textContent = row.name;
      link.download = row.name;
      name.appendChild(link);
      const time = document.createElement("td");
      time.textContent = row.time ? row.time.toLocaleString() : "-";
      const size = document.createElement("td");
      size.textContent = sizeText(row.size);
      const listen = document.createElement("td");
      if (playable.test(row.name) && row.size !== null) {
        const audio = document.createElement("audio");
        audio.controls = true;
        audio.preload = "none";
        audio.src = "audio/" + encodeURIComponent(row.name);
        listen.appendChild(audio);
      }
      tr.append(name, time, size, listen);
      body.appendChild(tr);
    }
    $("count").textContent = rows.length + (rows.length === 1 ? " recording" : " recordings");
    $("message").textContent = "";
  } catch (e) {
    showError($("message"), e);
  }
}

document.addEventListener("DOMContentLoaded", () => {
  $("refresh").addEventListener("click", refresh);
  halvik.onConnection((up) => { if (up) refresh(); });
});
