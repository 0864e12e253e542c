// The header and the links every page shares.
"use strict";
(() => {
  const pages = [
    ["index.html", "Station"], ["FFTtest.html", "Frequency plot"], ["editConfig.html", "Settings"],
    ["editTones.html", "Tone sets"], ["listAudio.html", "Recordings"],
    ["deliveries.html", "Deliveries"], ["showLog.html", "Log"], ["adminMessage.html", "Send e-mail"],
    ["StateCountyTest.html", "ZIP lookup"],
  ];
  document.addEventListener("DOMContentLoaded", () => {
    const here = location.pathname.split("/").pop() || "index.html";
    const header = document.createElement("header");
    header.innerHTML = '<img src="kelologo.png" alt=""><div><h1>Halvik</h1>' +
        '<div class="sub" id="station-title"></div></div><div class="spacer"></div>' +
        '<span id="connection" class="badge">connecting</span>';
    const nav = document.createElement("nav");
    for (const [href, label] of pages) {
      const a = document.createElement("a");
      a.href = href;
      a.textContent = label;
      if (href === here) a.className = "here";
      nav.appendChild(a);
    }
    document.body.prepend(header, nav);
    halvik.call("send_version").then(([version, station]) => {
      $("station-title").textContent = version + " \u2014 " + station.trim();
    }).catch(() => {});
  });
})();
