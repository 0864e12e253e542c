// State -> county -> ZIP codes, from state_county_zip.json.
"use strict";

let data = {};

function fill(select, names) {
  select.textContent = "";
  for (const name of names) {
    const o = document.createElement("option");
    o.value = name;
    o.textContent = name;
    select.appendChild(o);
  }
}

function showZips() {
  const zips = (data[$("state").value] || {})[$("county").value] || [];
  $("zips").textContent = zips.join("  ");
  $("message").textContent = zips.length + " ZIP codes";
  $("message").className = "message";
}

function showCounties() {
  fill($("county"), Object.keys(data[$("state").value] || {}));
  showZips();
}

function findZip() {
  const zip = $("zip").value.trim();
  if (!/^\d{5}$/.test(zip)) return;
  for (const [state, counties] of Object.entries(data)) {
    for (const [county, zips] of Object.entries(counties)) {
      if (zips.includes(zip)) {
        $("state").value = state;
        showCounties();
        $("county").value = county;
        showZips();
        showOk($("message"), zip + " lies in " + county + ", " + state);
        return;
      }
    }
  }
  showError($("message"), "No such ZIP code: " + zip);
}

document.addEventListener("DOMContentLoaded", async () => {
  try {
    const response = await fetch("state_county_zip.json");
    if (!response.ok) throw new Error("state_county_zip.json is missing (scripts/setup makes it)");
    data = await response.json();
    fill($("state"), Object.keys(data));
    showCounties();
  } catch (e) {
    showError($("message"), e);
  }
  $("state").addEventListener("change", showCounties);
  $("county").addEventListener("change", showZips);
  $("zip").addEventListener("input", findZip);
});
