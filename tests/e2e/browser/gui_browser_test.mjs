// Drives Debian's chromium (headless) through the station's pages, as an
// operator would, and takes a screenshot of every page. Started by
// tests/e2e/gui_browser_test.cpp, which runs the station with --gui and an
// audio file holding a page, and checks config.cfg and the mail server after.
//
// Environment: HALVIK_GUI_URL (http://127.0.0.1:PORT), HALVIK_WORKDIR (the
// station's working directory), HALVIK_SHOTS (folder for the screenshots),
// HALVIK_STATION_PID (the station, stopped for a while to see the page notice).
// With HALVIK_RECEIVERS set, the station has receivers.cfg instead (County
// and Mutual aid: left and right of one recording, a steady 853.2 Hz and
// 1200 Hz; Dongle: a lost input) and the checks are those of its receivers.
// Prints one line per check; exits 1 when any check failed.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import {check, expect, shot, until, withBrowser} from "./harness.mjs";

const base = process.env.HALVIK_GUI_URL;
const workdir = process.env.HALVIK_WORKDIR;

function configValue(key) {
  const text = fs.readFileSync(path.join(workdir, "config.cfg"), "utf8");
  const m = new RegExp("^" + key + " = (.*)$", "m").exec(text);
  return m ? m[1] : null;
}

// The station of one input, the sound of an audio file.
async function oneInput(context) {
  // Confirmation dialogs are answered by the checks that expect them.
  const index = await context.newPage();

  await check("index.html connects and names the station", async () => {
    await index.goto(base + "/index.html");
    await until("the connection", async () => (await index.textContent("#connection")) === "connected");
    await until("the version", async () => (await index.textContent("#version")) === "halvik");
    expect((await index.textContent("#instance")).includes("Port " + new URL(base).port),
           "the GUI port is shown");
  });

  await check("editTones.html adds a tone set and saves tones.cfg", async () => {
    const tones = await context.newPage();
    await tones.goto(base + "/editTones.html");
    await until("the tone sets", async () => (await tones.locator("#sets li").count()) === 2);
    await tones.click("#add-two");
    await tones.fill("#t-description", "Rescue 7");
    await tones.fill("#t-atone", "abc");
    await tones.click("#save");
    await until("the refusal", async () => (await tones.textContent("#message")).includes("Not saved"));
    await tones.fill("#t-atone", "600");
    await tones.fill("#t-atonelength", "1");
    await tones.fill("#t-btone", "700");
    await tones.fill("#t-btonelength", "1");
    await tones.click("#save");
    await until("the save", async () => (await tones.textContent("#message")).startsWith("Saved"));
    const saved = fs.readFileSync(path.join(workdir, "tones.cfg"), "utf8");
    expect(/\[Tone2\][^[]*description = Rescue 7/.test(saved), "Tone2 in tones.cfg: " + saved);
    // A five-tone call: its digits checked against the kind, then saved with its type.
    await tones.click("#add-selcall");
    expect((await tones.locator("#t-kind").inputValue()) === "selcall", "the kind shown");
    expect((await tones.locator("#t-atone").count()) === 0, "no A tone for a selective call");
    await tones.fill("#t-description", "Station 21345");
    await tones.fill("#t-selcall", "21A45");
    await tones.click("#save");
    await until("the refusal of the digits", async () =>
      (await tones.textContent("#message")).includes("Call digits: Digits 0-9"));
    await tones.fill("#t-selcall", "21345");
    await tones.click("#save");
    await until("the second save", async () => (await tones.textContent("#message")).startsWith("Saved 4"));
    const withCall = fs.readFileSync(path.join(workdir, "tones.cfg"), "utf8");
    expect(/\[Tone3\][^[]*type = selcall[^[]*selcall_standard = ZVEI1[^[]*selcall = 21345/.test(withCall),
           "Tone3 a selective call in tones.cfg: " + withCall);
    await shot(tones, "editTones");
    await tones.close();
  });

  await check("index.html shows level and frequency that change while the page plays", async () => {
    const levels = new Set();
    const freqs = new Set();
    await until("changing level and frequency", async () => {
      levels.add(await index.textContent("#level"));
      const f = await index.textContent("#freq");
      if (Number(f) > 0) freqs.add(f);
      return [...levels].filter((l) => Number(l) > 1000).length >= 2 && freqs.size >= 2;
    }, 60000);
    await shot(index, "index");
  });

  await check("FFTtest.html plots the frequency and level", async () => {
    const fft = await context.newPage();
    await fft.goto(base + "/FFTtest.html");
    await until("a threshold", async () => (await fft.textContent("#now-threshold")) === "1000");
    await fft.waitForTimeout(3000);
    const painted = await fft.evaluate(() => {
      const c = document.getElementById("plot");
      const data = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let blue = 0;
      for (let i = 0; i < data.length; i += 4) if (data[i + 2] > 150 && data[i] < 80) blue++;
      return blue;
    });
    expect(painted > 0, "frequency points are drawn");
    await shot(fft, "FFTtest");
    await fft.close();
  });

  await check("showLog.html shows the page's lines with their time, reads only what is new, and filters", async () => {
    const log = await context.newPage();
    const calls = [];
    log.on("websocket", (ws) => ws.on("framesent", (frame) => {
      try {
        const message = JSON.parse(frame.payload);
        calls.push([message.call, message.args]);
      } catch (e) {
        // not a call
      }
    }));
    await log.goto(base + "/showLog.html");
    await until("the page's line in the log",
                async () => (await log.textContent("#log")).includes("Engine 1 Station 5 Tone Set Found"),
                60000);
    await log.waitForTimeout(4500);  // two refreshes
    const reads = calls.filter((c) => c[0] === "send_log_lines");
    expect(!calls.some((c) => c[0] === "send_log_data"), "the whole log file is not read again");
    expect(reads.length >= 3 && reads.slice(1).every((c) => c[1][0] > 0),
           "each refresh asks for the lines after the last one read: " + JSON.stringify(reads));
    await log.fill("#filter", "Tone Set Found");
    const shown = (await log.textContent("#log")).split("\n").filter((l) => l);
    expect(shown.length >= 1 && shown.every((l) => l.includes("Tone Set Found")),
           "only matching lines remain: " + shown.slice(0, 3).join(" | "));
    expect(shown.every((l) => /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d /.test(l)),
           "each line begins with its time: " + shown[0]);
    await shot(log, "showLog");
    // A log file of an earlier day.
    await log.fill("#filter", "");
    await log.focus("#source");  // the list of files is read when the box is entered
    await until("the earlier day's file", async () =>
        (await log.locator("#source option").allTextContents()).some((t) => t.startsWith("log_2026-01-01")));
    const earlier = (await log.locator("#source option").allTextContents()).find((t) => t.startsWith("log_2026-01-01"));
    await log.selectOption("#source", {label: earlier});
    await until("the earlier day's lines",
                async () => (await log.textContent("#log")).includes("a line of New Year's Day"));
    expect(!(await log.textContent("#log")).includes("Tone Set Found"), "only that file is shown");
    await shot(log, "showLog-earlier");
    await log.close();
  });

  await check("the squelch slider changes audio_threshold in config.cfg", async () => {
    await index.focus("#squelch");
    await index.keyboard.press("ArrowRight");
    await until("the saved threshold", async () => configValue("audio_threshold") === "1001");
    await until("the confirmation", async () => (await index.textContent("#squelch-message")).includes("1001"));
  });

  await check("adminMessage.html sends an e-mail and a status line reaches index.html", async () => {
    const admin = await context.newPage();
    await admin.goto(base + "/adminMessage.html");
    await until("the connection", async () => (await admin.textContent("#connection")) === "connected");
    await admin.fill("#to", "not an address");
    await admin.click("#send");
    expect((await admin.textContent("#message")).includes("Not an e-mail address"), "bad input is refused");
    await admin.fill("#to", "chief@example.org");
    await admin.fill("#body", "Test from the browser");
    await admin.click("#send");
    await until("the send result", async () => (await admin.textContent("#message")).startsWith("Sent"), 60000);
    await until("the status line on index.html",
                async () => (await index.textContent("#status-lines")).includes("Email Sent"));
    await shot(admin, "adminMessage");
    await admin.close();
  });

  await check("editConfig.html validates and saves a change", async () => {
    const edit = await context.newPage();
    await edit.goto(base + "/editConfig.html");
    await until("the settings", async () => (await edit.inputValue("#f-mp3_bitrate")) === "32k");
    expect((await edit.getAttribute("#f-email_pwd", "type")) === "password", "passwords are hidden");
    await edit.fill("#f-email_port", "99999");
    await edit.click("#save");
    await until("the refusal", async () => (await edit.textContent("#message")).includes("not valid"));
    expect(configValue("email_port") !== "99999", "an invalid port is not saved");
    await edit.fill("#f-email_port", "25");
    await edit.fill("#f-instance_id", "Engine Test");
    await edit.click("#save");
    await until("the save", async () => (await edit.textContent("#message")).includes("saved"), 60000);
    expect(configValue("instance_id") === "Engine Test", "instance_id saved");
    await shot(edit, "editConfig");
    await edit.close();
  });

  await check("listAudio.html lists the recordings and plays one", async () => {
    const list = await context.newPage();
    await list.goto(base + "/listAudio.html");
    await until("the recording", async () => (await list.locator("#files tr").count()) === 1);
    const row = await list.textContent("#files tr");
    expect(row.includes("Engine_1_Station_5_2026-01-02_12_00_00.wav") && row.includes("kB"),
           "name and size shown: " + row);
    const played = await list.evaluate(async () => {
      const audio = document.querySelector("#files audio");
      audio.muted = true;
      await audio.play();
      await new Promise((r) => setTimeout(r, 700));
      return audio.currentTime;
    });
    expect(played > 0, "the recording plays");
    await shot(list, "listAudio");
    await list.close();
  });

  await check("StateCountyTest.html looks up a ZIP code", async () => {
    const zip = await context.newPage();
    await zip.goto(base + "/StateCountyTest.html");
    await until("the states", async () => (await zip.locator("#state option").count()) > 50);
    await zip.fill("#zip", "99553");
    await until("the answer", async () => (await zip.textContent("#message")).includes("Aleutians East"));
    await shot(zip, "StateCountyTest");
    await zip.close();
  });

  await check("a page of another web site cannot call the station", async () => {
    // A site on another port of the same machine: another origin.
    const site = http.createServer((req, res) => {
      res.writeHead(200, {"Content-Type": "text/html"});
      res.end(`<html><body><h1 id="result">trying</h1><script>
        const ws = new WebSocket("${base.replace("http", "ws")}/bridge?page=evil.html");
        ws.onopen = () => { ws.send(JSON.stringify({id: 1, call: "exit", args: []}));
                            document.getElementById("result").textContent = "connected"; };
        ws.onerror = () => { document.getElementById("result").textContent = "refused"; };
      </script></body></html>`);
    });
    await new Promise((r) => site.listen(0, "127.0.0.1", r));
    const evil = await context.newPage();
    await evil.goto("http://127.0.0.1:" + site.address().port + "/");
    await until("the outcome", async () => (await evil.textContent("#result")) !== "trying");
    expect((await evil.textContent("#result")) === "refused", "the call channel was refused");
    await shot(evil, "crossSite");
    await evil.close();
    site.close();
    // The station is still there.
    expect((await index.textContent("#connection")) === "connected", "the station still runs");
  });
  await check("the station recognises the tone set added in the editor", async () => {
    const log = await context.newPage();
    await log.goto(base + "/showLog.html");
    await until("the new tone set's line",
                async () => (await log.textContent("#log")).includes("Rescue 7 Tone Set Found"), 90000);
    await log.close();
  });
  await check("index.html opened after a page shows it, and the tone sets in force", async () => {
    const later = await context.newPage();
    await later.goto(base + "/index.html");
    await until("the page in the recent pages", async () =>
        (await later.textContent("#pages")).includes("Engine 1 Station 5"), 60000);
    await until("its delivery", async () =>
        (await later.locator("#pages tbody td:last-child").allTextContents()).includes("delivered"), 60000);
    const sets = await later.textContent("#tone-sets");
    expect(sets.includes("Tone1") && sets.includes("853.2 + 960 Hz") && sets.includes("Longtone1"),
           "the tone sets in force: " + sets);
    await until("live values", async () =>
        !(await later.evaluate(() => document.body.classList.contains("stale"))), 10000);
    await shot(later, "index-history");
    // The station stops answering: the values turn grey instead of looking live.
    process.kill(Number(process.env.HALVIK_STATION_PID), "SIGSTOP");
    try {
      await until("the grey values", async () => await later.evaluate(() =>
          document.body.classList.contains("stale") &&
          getComputedStyle(document.getElementById("level")).color === "rgb(154, 162, 173)"), 10000);
      expect(await later.isVisible("#stale"), "the page says the station is not reachable");
      await shot(later, "index-unreachable");
    } finally {
      process.kill(Number(process.env.HALVIK_STATION_PID), "SIGCONT");
    }
    await until("live values again", async () =>
        !(await later.evaluate(() => document.body.classList.contains("stale"))), 20000);
    await later.close();
  });
}

// The calls a page makes, as [name, args], from the time of the call.
function recordCalls(page) {
  const calls = [];
  page.on("websocket", (ws) => ws.on("framesent", (frame) => {
    try {
      const message = JSON.parse(frame.payload);
      calls.push([message.call, message.args]);
    } catch (e) {
      // not a call
    }
  }));
  return calls;
}

// The station of several receivers.
async function severalReceivers(context) {
  const index = await context.newPage();
  const calls = recordCalls(index);

  await check("index.html shows a row for each receiver with its input and live values", async () => {
    await index.goto(base + "/index.html");
    await until("the receivers", async () => (await index.locator("#receivers tbody tr").count()) === 3);
    expect(await index.isVisible("#receivers-panel"), "the receivers are shown");
    expect(!(await index.isVisible("#input-readouts")) && !(await index.isVisible("#meter")),
           "the unused readouts of the station's one input are not");
    const rows = async () => index.$$eval("#receivers tbody tr", (trs) => trs.map((tr) => ({
      cells: [...tr.cells].map((td) => td.textContent),
      lost: tr.classList.contains("lost"),
    })));
    const names = (await rows()).map((r) => r.cells[0]);
    expect(JSON.stringify(names) === JSON.stringify(["County", "Mutual aid", "Dongle"]),
           "the names in file order: " + names);
    const inputs = (await rows()).map((r) => r.cells[1]);
    expect(inputs[0].endsWith("radio.wav, left") && inputs[1].endsWith("radio.wav, right") &&
           inputs[2] === "stdin:11025", "the inputs with the channel when not mono: " + inputs);
    // Each receiver's tone, level and frequency of its own.
    await until("the tones of both channels", async () => {
      const [county, mutual] = await rows();
      return Number(county.cells[2]) > 10000 && Math.abs(parseFloat(county.cells[3]) - 853.2) < 15 &&
             Number(mutual.cells[2]) > 4000 && Number(mutual.cells[2]) < 8000 &&
             Math.abs(parseFloat(mutual.cells[3]) - 1200) < 15;
    }, 60000);
    await until("the lost input", async () => {
      const dongle = (await rows())[2];
      return dongle.lost && dongle.cells[4] === "input lost";
    }, 60000);
    const [county, mutual] = await rows();
    expect(county.cells[4] === "listening" && !county.lost && mutual.cells[4] === "listening",
           "the others listen: " + county.cells[4] + ", " + mutual.cells[4]);
    const lostColour = await index.$eval("#receivers tbody tr.lost td:last-child",
                                         (td) => getComputedStyle(td).color);
    expect(lostColour === "rgb(179, 38, 30)", "the lost input is marked: " + lostColour);
    // The meters show each receiver's own threshold.
    const marks = await index.$$eval("#receivers .threshold", (ms) => ms.map((m) => m.style.left));
    expect(marks[0] !== marks[1], "each receiver's threshold: " + marks);
    await shot(index, "receivers-index");
  });

  await check("index.html asks for every receiver in one call per poll", async () => {
    calls.length = 0;
    await index.waitForTimeout(2000);
    const count = (name) => calls.filter((c) => c[0] === name).length;
    expect(count("send_receivers") >= 4 && Math.abs(count("send_receivers") - count("pass_freq")) <= 1,
           "send_receivers " + count("send_receivers") + ", pass_freq " + count("pass_freq"));
  });

  await check("FFTtest.html plots the receiver chosen and clears the plot on a switch", async () => {
    const fft = await context.newPage();
    const fftCalls = recordCalls(fft);
    await fft.goto(base + "/FFTtest.html");
    await until("the choice of receiver", async () => await fft.isVisible("#receiver"));
    const options = await fft.locator("#receiver option").allTextContents();
    expect(JSON.stringify(options) === JSON.stringify(["County", "Mutual aid", "Dongle"]),
           "every receiver offered: " + options);
    await until("County's tone", async () =>
        Math.abs(Number(await fft.textContent("#now-freq")) - 853.2) < 15, 30000);
    expect((await fft.textContent("#now-threshold")) === "1000", "County's threshold is config.cfg's");
    await fft.waitForTimeout(1500);
    const before = await fft.evaluate(() => samples.length);
    expect(before >= 3, "County's samples: " + before);
    await fft.selectOption("#receiver", "Mutual aid");
    const after = await fft.evaluate(() => samples.length);
    expect(after <= 1, "the plot was cleared: " + after + " samples after " + before);
    await until("Mutual aid's tone", async () =>
        Math.abs(Number(await fft.textContent("#now-freq")) - 1200) < 15, 30000);
    expect((await fft.textContent("#now-threshold")) === "3000", "Mutual aid's own threshold");
    expect(fftCalls.some((c) => c[0] === "pass_freq" && c[1][0] === "Mutual aid"),
           "the plot asks for the receiver by name");
    await fft.waitForTimeout(3000);
    expect(await fft.evaluate(() => samples.every((s) => s.freq === 0 || Math.abs(s.freq - 1200) < 15)),
           "only Mutual aid's frequencies are plotted");
    await shot(fft, "receivers-FFTtest");
    await fft.close();
  });
}

await withBrowser(process.env.HALVIK_RECEIVERS ? severalReceivers : oneInput);
