// The tone editor: tone sets of a tone file, checked as the station reads them.
"use strict";

const hhmm = /^([01]\d|2[0-3]):[0-5]\d$/;
// [key, label, kind (a kind below, or "both" for every kind), type, help, bounds]
const keys = [
  ["description", "Description", "both", "required", "Name of the page in messages, e-mails and recordings."],
  ["atone", "A tone (Hz)", "two", "hz"],
  ["atonelength", "A tone length (s)", "two", "seconds", "0.2 to 4; default 0.6", [0.2, 4]],
  ["gaplength", "Gap (s)", "two", "seconds", "default 0"],
  ["btone", "B tone (Hz)", "two", "hz"],
  ["btonelength", "B tone length (s)", "two", "seconds", "0.2 to 4; default 0.6", [0.2, 4]],
  ["longtone", "Long tone (Hz)", "long", "hz"],
  ["longtonelength", "Long tone length (s)", "long", "seconds", "0.2 to 8; default 6", [0.2, 8]],
  ["hitone", "High tone (Hz)", "hilow", "hz"],
  ["lowtone", "Low tone (Hz)", "hilow", "hz"],
  ["hilow_seconds", "Warble at least (s)", "hilow", "length", "How long the alternation must last"],
  ["hilow_period", "Each tone (s)", "hilow", "seconds", "default 0.25"],
  ["pulsetone", "Pulse tone (Hz)", "pulsed", "hz"],
  ["pulse_on", "Pulse on (s)", "pulsed", "length"],
  ["pulse_off", "Pulse off (s)", "pulsed", "length"],
  ["pulse_count", "Pulses", "pulsed", "count"],
  ["selcall_standard", "Standard", "selcall", "standard", "ZVEI1, ZVEI2, ZVEI3, CCIR, EEA or EIA"],
  ["selcall", "Call digits", "selcall", "selcall", "e.g. 21345"],
  ["dtmf", "DTMF digits", "dtmf", "dtmf", "e.g. 123#"],
  ["tone_tolerance", "Tolerance", "both", "number", "0.01 to 0.1 of the frequency; default 0.02", [0.01, 0.1]],
  ["ignore_after", "Ignore after a page (s)", "both", "number", "-1: until the recording is dispatched"],
  ["record_delay", "Record delay (s)", "both", "number"],
  ["record_seconds", "Recording length (s)", "both", "number", "0 to 120; default 15", [0, 120]],
  ["release_time", "Quiet time to end (s)", "both", "number", "0 to 15", [0, 15]],
  ["playback_during_record", "Play back while recording", "both", "integer", "0 or 1"],
  ["exclude_from", "No e-mails from (HH:MM)", "both", "time"],
  ["exclude_to", "No e-mails until (HH:MM)", "both", "time"],
  ["exclude_emails", "Addresses excluded then", "both", "text"],
  ["mp3_emails", "MP3 recipients", "both", "text", "Comma-separated"],
  ["amr_emails", "AMR recipients", "both", "text"],
  ["text_emails", "Text recipients", "both", "text"],
  ["text_email_send", "Text e-mail sent", "both", "text", "\"before record\" or \"after record\""],
  ["email_subject", "E-mail subject", "both", "text", "[d] Description, [t] time"],
  ["email_body", "E-mail text", "both", "text", "[d], [t], [mp3], [amr], [wav]"],
  ["alert_command", "Command on a page", "both", "text", "Run through the shell"],
  ["post_email_command", "Command after the e-mails", "both", "text"],
  ["kelo_tone_id", "Kelo tone id", "both", "text"],
];

let sets = {};  // name -> {key: text}
let order = [];
let chosen = null;

const isLong = (name) => name.toLowerCase().includes("long");
// The kinds a Tone section can take with its "type" key; a Longtone section is a long-tone set.
const kinds = {two: "Two-tone", hilow: "Hi-low warble", pulsed: "Pulsed tone", selcall: "Five-tone selective call",
               dtmf: "DTMF"};
const typeOfKind = {two: "", hilow: "hilow", pulsed: "pulsed", selcall: "selcall", dtmf: "dtmf"};
const standards = ["ZVEI1", "ZVEI2", "ZVEI3", "CCIR", "EEA", "EIA"];

// The kind of a set as the station reads it: its "type", else what its name says.
function kindOf(name) {
  const type = (sets[name].type || "").trim().toLowerCase();
  if (type === "") return isLong(name) ? "long" : "two";
  if (type === "twotone") return "two";
  if (type === "longtone") return "long";
  return Object.hasOwn(kinds, type) ? type : "unknown";
}

const shownFor = (name, kind) => kind === "both" || kind === kindOf(name);

function nameProblem(name) {
  const m = /^(Tone|Longtone)(0|[1-9]\d*)$/.exec(name);
  if (!m) return "Names are Tone or Longtone followed by a number";
  if (m[1] === "Tone" && Number(m[2]) >= 500) return "Tone numbers stay below 500";
  return "";
}

function valueProblem(type, value, bounds) {
  const v = value.trim();
  const pct = value.replace(/%%/g, "").replace(/%\([^)]*\)s/g, "");
  if (pct.includes("%")) return "Write %% for a percent sign";
  if (/[\r\n]/.test(value)) return "One line only";
  switch (type) {
    case "required": return v === "" ? "Required" : "";
    case "hz": return v === "" ? "Required" : !(Number(v) > 0) ? "A frequency above 0" : "";
    case "seconds":
    case "number":
      if (v === "") return "";
      if (!Number.isFinite(Number(v))) return "A number";
      if (bounds && (Number(v) < bounds[0] || Number(v) > bounds[1]))
        return "The station uses " + bounds[0] + " to " + bounds[1] + " (clamped)";
      return "";
    case "integer": return v === "" || /^-?\d+$/.test(v) ? "" : "A whole number";
    case "length": return v === "" ? "Required" : !(Number(v) > 0) ? "Seconds above 0" : "";
    case "count": return v === "" ? "Required" : /^[1-9]\d*$/.test(v) ? "" : "A whole number, 1 or more";
    case "standard": return standards.includes(v.toUpperCase()) ? "" : "One of " + standards.join(", ");
    case "selcall": return /^[0-9]+$/.test(v) ? "" : "Digits 0-9";
    case "dtmf": return /^[0-9A-Da-d*#]+$/.test(v) ? "" : "Digits 0-9, A-D, * and #";
    case "time": return v === "" || hhmm.test(v) ? "" : "HH:MM, e.g. 06:30";
    default: return "";
  }
}

function setProblems(name) {
  const problems = [];
  const n = nameProblem(name);
  if (n) problems.push(n);
  if (kindOf(name) === "unknown") problems.push("Kind: \"" + sets[name].type + "\" is not a kind the station knows");
  for (const [key, label, kind, type, , bounds] of keys) {
    if (!shownFor(name, kind)) continue;
    const p = valueProblem(type, sets[name][key] || "", bounds);
    if (p && !p.includes("clamped")) problems.push(label + ": " + p);
  }
  return problems;
}

function renderList() {
  const list = $("sets");
  list.textContent = "";
  for (const name of order) {
    const li = document.createElement("li");
    li.textContent = name;
    const small = document.createElement("small");
    small.textContent = sets[name].description || "(no description)";
    li.appendChild(small);
    if (name === chosen) li.classList.add("chosen");
    if (setProblems(name).length) li.classList.add("bad");
    li.addEventListener("click", () => { chosen = name; render(); });
    list.appendChild(li);
  }
}

function renderFields() {
  const box = $("fields");
  box.textContent = "";
  if (!chosen) return;
  const nameRow = document.createElement("div");
  nameRow.className = "field";
  const nameLabel = document.createElement("label");
  nameLabel.textContent = "Section name";
  const nameInput = document.createElement("input");
  nameInput.value = chosen;
  nameInput.id = "t-name";
  const nameHelp = document.createElement("div");
  nameHelp.className = "help";
  nameHelp.textContent = isLong(chosen) ? "A long-tone set" : "A set of the kind below";
  nameInput.addEventListener("change", () => {
    const next = nameInput.value.trim();
    const p = nameProblem(next) || (next !== chosen && sets[next] ? "That name is taken" : "");
    if (p) {
      nameHelp.textContent = p;
      nameHelp.style.color = "var(--bad)";
      return;
    }
    sets[next] = sets[chosen];
    if (next !== chosen) delete sets[chosen];
    order[order.indexOf(chosen)] = next;
    chosen = next;
    render();
  });
  nameRow.append(nameLabel, nameInput, nameHelp);
  box.appendChild(nameRow);
  if (!isLong(chosen)) box.appendChild(kindRow());
  for (const [key, label, kind, type, help, bounds] of keys) {
    if (!shownFor(chosen, kind)) continue;
    const row = document.createElement("div");
    row.className = "field";
    const l = document.createElement("label");
    l.textContent = label;
    l.htmlFor = "t-" + key;
    const input = document.createElement("input");
    input.id = "t-" + key;
    input.value = sets[chosen][key] || "";
    const note = document.createElement("div");
    note.className = "help";
    const show = () => {
      const p = valueProblem(type, input.value, bounds);
      note.textContent = p || help || "";
      note.style.color = p ? (p.includes("clamped") ? "#a86b00" : "var(--bad)") : "";
      input.classList.toggle("invalid", p !== "" && !p.includes("clamped"));
    };
    input.addEventListener("input", () => {
      if (input.value === "") delete sets[chosen][key];
      else sets[chosen][key] = input.value;
      show();
      renderList();
    });
    show();
    row.append(l, input, note);
    box.appendChild(row);
  }
}

// The choice of kind of a Tone section: writes its "type" key (none for a two-tone set).
function kindRow() {
  const row = document.createElement("div");
  row.className = "field";
  const label = document.createElement("label");
  label.textContent = "Kind";
  label.htmlFor = "t-kind";
  const select = document.createElement("select");
  select.id = "t-kind";
  for (const [kind, text] of Object.entries(kinds)) select.add(new Option(text, kind));
  const current = kindOf(chosen);
  if (current === "unknown") select.add(new Option("Unknown: " + sets[chosen].type, "unknown"));
  select.value = current;
  select.addEventListener("change", () => {
    if (select.value === "unknown") return;
    const type = typeOfKind[select.value];
    if (type) sets[chosen].type = type;
    else delete sets[chosen].type;
    render();
  });
  row.append(label, select);
  return row;
}

function render() {
  renderList();
  renderFields();
}

function freeName(prefix) {
  let n = 1;
  while (sets[prefix + n]) n++;
  return prefix + n;
}

function add(prefix, values) {
  const name = freeName(prefix);
  sets[name] = values;
  order.push(name);
  chosen = name;
  render();
}

async function open() {
  const key = $("key").value;
  if (key !== "" && key.length !== 8) {
    showError($("message"), "The key has exactly 8 characters");
    return;
  }
  $("message").className = "message";
  $("message").textContent = "Opening...";
  try {
    const [text] = await halvik.call("send_tones_json", $("file").value, key);
    const data = JSON.parse(text);
    sets = {};
    order = [];
    for (const [name, values] of Object.entries(data)) {
      sets[name] = {};
      for (const [k, v] of Object.entries(values)) sets[name][k.toLowerCase()] = String(v);
      order.push(name);
    }
    chosen = order[0] || null;
    render();
    showOk($("message"), order.length + " tone sets read from " + $("file").value);
  } catch (e) {
    showError($("message"), e);
  }
}

async function save() {
  const key = $("key").value;
  if (key !== "" && key.length !== 8) {
    showError($("message"), "The key has exactly 8 characters");
    return;
  }
  const bad = order.filter((name) => setProblems(name).length);
  if (bad.length) {
    showError($("message"), "Not saved - please fix " + bad.join(", ") + ": " + setProblems(bad[0]).join("; "));
    return;
  }
  const out = {};
  for (const name of order) out[name] = sets[name];
  $("message").className = "message";
  $("message").textContent = "Saving...";
  try {
    await halvik.call("receive_tones_json", JSON.stringify(out), $("file").value, key);
    showOk($("message"), "Saved " + order.length + " tone sets to " + $("file").value +
                         ($("file").value === "tones.cfg" && key === "" ? " and put them in force" : ""));
  } catch (e) {
    showError($("message"), e);
  }
}

document.addEventListener("DOMContentLoaded", () => {
  $("open").addEventListener("click", open);
  $("save").addEventListener("click", save);
  $("add-two").addEventListener("click", () => add("Tone", {description: "New page", atone: "", btone: ""}));
  $("add-long").addEventListener("click", () => add("Longtone", {description: "New long tone", longtone: ""}));
  $("add-hilow").addEventListener("click", () =>
    add("Tone", {description: "New hi-low warble", type: "hilow", hitone: "", lowtone: "", hilow_seconds: ""}));
  $("add-pulsed").addEventListener("click", () =>
    add("Tone", {description: "New pulsed tone", type: "pulsed", pulsetone: "", pulse_on: "", pulse_off: "",
                 pulse_count: ""}));
  $("add-selcall").addEventListener("click", () =>
    add("Tone", {description: "New selective call", type: "selcall", selcall_standard: "ZVEI1", selcall: ""}));
  $("add-dtmf").addEventListener("click", () => add("Tone", {description: "New DTMF call", type: "dtmf", dtmf: ""}));
  $("copy").addEventListener("click", () => {
    if (chosen) add(isLong(chosen) ? "Longtone" : "Tone", {...sets[chosen], description: (sets[chosen].description || "") + " copy"});
  });
  $("remove").addEventListener("click", () => {
    if (!chosen || !confirm("Remove the tone set " + chosen + "?")) return;
    delete sets[chosen];
    order = order.filter((n) => n !== chosen);
    chosen = order[0] || null;
    render();
  });
  halvik.onConnection((up) => { if (up && order.length === 0) open(); });
});
