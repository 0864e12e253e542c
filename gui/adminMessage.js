// Composes an e-mail and sends it through the station's `mail`.
"use strict";

const address = /^[^\s@,]+@[^\s@,]+\.[^\s@,]+$/;

async function loadRecordings() {
  try {
    const names = JSON.parse(await halvik.call("send_audio_files"));
    const select = $("attach");
    const chosen = select.value;
    select.length = 1;
    for (const name of names.filter((n) => /\.(mp3|amr|wav)$/i.test(n)).sort().reverse()) {
      const o = document.createElement("option");
      o.value = "audio/" + name;
      o.textContent = name;
      select.appendChild(o);
    }
    select.value = chosen;
  } catch (e) {
    // Sending works without the list.
  }
}

async function send(event) {
  event.preventDefault();
  const to = $("to").value.split(",").map((a) => a.trim()).filter((a) => a);
  const wrong = to.filter((a) => !address.test(a));
  if (to.length === 0 || wrong.length) {
    showError($("message"), to.length === 0 ? "Give at least one recipient" :
                                              "Not an e-mail address: " + wrong.join(", "));
    return;
  }
  $("send").disabled = true;
  $("message").className = "message";
  $("message").textContent = "Sending (up to three attempts)...";
  try {
    const [ok, text] = await halvik.call("mail", to.join(","), $("subject").value, $("body").value,
                                         $("attach").value);
    if (ok === 1) showOk($("message"), "Sent: " + text);
    else showError($("message"), "Not sent: " + text);
  } catch (e) {
    showError($("message"), e);
  } finally {
    $("send").disabled = false;
  }
}

document.addEventListener("DOMContentLoaded", () => {
  $("form").addEventListener("submit", send);
  halvik.onStatusLine((line) => { $("status-lines").textContent += line; });
  halvik.onConnection((up) => { if (up) loadRecordings(); });
});
