// Every setting of config.cfg with its type, checked before it is saved.
"use strict";

const bool01 = {type: "choice", options: [["0", "No"], ["1", "Yes"]], integer: true};
const port = {type: "integer", min: 1, max: 65535};

const groups = [
  ["Station", [
    ["instance_id", "Station name (instance id)", {type: "text"}, "Shown in the tray and on the start page; empty for none."],
    ["update_interval", "Tone update interval (minutes)", {type: "number", min: 0.1}, "How often the tone sets are reloaded."],
    ["tone_offset", "Frequency correction", {type: "number", min: -0.5, max: 0.5}, "Each estimate is multiplied by 1 + this value (e.g. 0.01 for +1 %)."],
    ["audio_channel", "Input channel", {type: "choice", options: [["mono", "mono"], ["left", "left"], ["right", "right"]]}],
    ["mp3_bitrate", "MP3 bit rate", {type: "text", pattern: /^[0-9]+k?$/, hint: "for example 32k"}],
  ]],
  ["E-mail", [
    ["email_server", "SMTP server", {type: "text"}],
    ["email_port", "SMTP port", port],
    ["email_security", "Security", {type: "choice", options: [["STARTTLS", "STARTTLS"], ["SSL", "SSL (implicit TLS)"], ["none", "none"]]}],
    ["email_authentication", "Log in to the server", bool01],
    ["email_user", "User name", {type: "text"}],
    ["email_pwd", "Password", {type: "password"}],
    ["email_from", "From address", {type: "text"}],
    ["email_priority", "Priority (X-Priority)", {type: "choice", options: [["1", "1 (highest)"], ["2", "2"], ["3", "3 (normal)"], ["4", "4"], ["5", "5 (lowest)"]]}],
    ["bcc", "Recipients as blind copies", bool01],
    ["copy_from_email", "Copy to the From address", bool01],
    ["email_send_sequential", "One message per recipient", {type: "choice", options: [["none", "none"], ["Verizon", "text gateway recipients"], ["all", "all recipients"]]}],
  ]],
  ["Kelo service", [
    ["kelo_api_key", "API key", {type: "secret"}, "Leave empty when the station does not use the Kelo service."],
  ]],
  ["Recording upload", [
    ["upload_ftp_server", "Server", {type: "text"}, "Empty: no upload."],
    ["upload_ftp_port", "Port", port, "21 for FTP; any other port uses SFTP."],
    ["upload_ftp_username", "User name", {type: "text"}],
    ["upload_ftp_password", "Password", {type: "password"}],
    ["upload_ftp_remote_path", "Remote folder", {type: "text"}],
    ["upload_file_prefix", "File name prefix", {type: "text"}],
  ]],
  ["Web GUI", [
    ["gui_remote_access_port", "GUI port", port],
    ["allow_remote_access", "Reachable from other computers", bool01, "Also needs the GUI password (HALVIK_GUI_PASSWORD) on the station."],
    ["start_headless", "Start without a browser window", bool01],
  ]],
];

let raw = {};  // Section1 as the station sent it

function utf8ToBase64(text) {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

function textProblem(value) {
  // The settings file reads "%" only as "%%" or "%(name)s".
  const rest = value.replace(/%%/g, "").replace(/%\([^)]*\)s/g, "");
  if (rest.includes("%")) return "Write %% for a percent sign";
  if (/[\r\n]/.test(value)) return "One line only";
  return "";
}

function problemOf(field, value) {
  switch (field.type) {
    case "integer": {
      if (!/^\s*-?\d+\s*$/.test(value)) return "A whole number";
      const n = Number(value);
      if (field.min !== undefined && n < field.min) return "At least " + field.min;
      if (field.max !== undefined && n > field.max) return "At most " + field.max;
      return "";
    }
    case "number": {
      if (value.trim() === "" || !Number.isFinite(Number(value))) return "A number";
      const n = Number(value);
      if (field.min !== undefined && n < field.min) return "At least " + field.min;
      if (field.max !== undefined && n > field.max) return "At most " + field.max;
      return "";
    }
    case "text":
      if (field.pattern && value !== "" && !field.pattern.test(value)) return field.hint || "Not valid";
      return textProblem(value);
    case "secret":
    case "password":
      return textProblem(value);
    default:
      return "";
  }
}

function build() {
  const root = $("groups");
  root.textContent = "";
  for (const [title, fields] of groups) {
    const section = document.createElement("section");
    section.className = "panel";
    const h = document.createElement("h2");
    h.textContent = title;
    section.appendChild(h);
    for (const [key, label, field, help] of fields) {
      const row = document.createElement("div");
      row.className = "field";
      const l = document.createElement("label");
      l.textContent = label;
      l.htmlFor = "f-" + key;
      let input;
      if (field.type === "choice") {
        input = document.createElement("select");
        for (const [value, text] of field.options) {
          const o = document.createElement("option");
          o.value = value;
          o.textContent = text;
          input.appendChild(o);
        }
      } else {
        input = document.createElement("input");
        input.type = field.type === "password" || field.type === "secret" ? "password" :
                     field.type === "text" ? "text" : "text";
        input.autocomplete = "off";
        if (field.type === "integer" || field.type === "number") input.inputMode = "decimal";
      }
      input.id = "f-" + key;
      input.name = key;
      input.dataset.kind = field.type;
      const note = document.createElement("div");
      note.className = "help";
      note.id = "h-" + key;
      note.textContent = help || "";
      input.addEventListener("input", () => check(input, field, help));
      row.append(l, input, note);
      section.appendChild(row);
    }
    root.appendChild(section);
  }
}

function check(input, field, help) {
  const problem = problemOf(field, input.value);
  input.classList.toggle("invalid", problem !== "");
  input.setCustomValidity(problem);
  const note = $("h-" + input.name);
  note.textContent = problem || help || "";
  note.style.color = problem ? "var(--bad)" : "";
  return problem === "";
}

function fill() {
  for (const [, fields] of groups) {
    for (const [key, , field] of fields) {
      const input = $("f-" + key);
      const value = raw[key] === undefined ? "" : String(raw[key]);
      if (field.type === "password") {
        // Passwords never come back to the page in clear: empty keeps them.
        input.value = "";
        input.placeholder = value ? "unchanged (a password is set)" : "no password set";
      } else if (key === "instance_id") {
        input.value = value === "none" ? "" : value;
      } else if (field.type === "choice" && ![...input.options].some((o) => o.value === value)) {
        const o = document.createElement("option");
        o.value = value;
        o.textContent = value;
        input.appendChild(o);
        input.value = value;
      } else {
        input.value = value;
      }
      check(input, field, fields.find((f) => f[0] === key)[3]);
    }
  }
}

async function load() {
  try {
    raw = JSON.parse(await halvik.call("send_config_json")).Section1 || {};
    fill();
    $("message").textContent = "";
  } catch (e) {
    showError($("message"), e);
  }
}

async function save(event) {
  event.preventDefault();
  let ok = true;
  const out = {};
  for (const [, fields] of groups) {
    for (const [key, , field, help] of fields) {
      const input = $("f-" + key);
      if (!check(input, field, help)) ok = false;
      let value = input.value;
      if (field.type === "password") {
        value = value === "" ? (raw[key] || "") : utf8ToBase64(value);
      } else if (field.type === "integer" || field.integer) {
        value = Number(value);
      } else if (field.type === "number") {
        value = Number(value);
      } else if (key === "instance_id" && value.trim() === "") {
        value = "none";
      }
      out[key] = value;
    }
  }
  if (!ok) {
    showError($("message"), "Some settings are not valid; see the marked fields.");
    return;
  }
  $("save").disabled = true;
  $("message").textContent = "Saving...";
  try {
    await halvik.call("receive_config_json", JSON.stringify({Section1: out}));
    showOk($("message"), "Settings saved and tone sets reloaded.");
    await load();
    showOk($("message"), "Settings saved and tone sets reloaded.");
  } catch (e) {
    showError($("message"), e);
  } finally {
    $("save").disabled = false;
  }
}

document.addEventListener("DOMContentLoaded", () => {
  build();
  $("form").addEventListener("submit", save);
  $("reload").addEventListener("click", load);
  halvik.onConnection((up) => { if (up) load(); });
});
