// What the browser scripts share: Debian's chromium (headless) through
// Playwright, checks that print one line each, waiting for a condition, and
// screenshots to HALVIK_SHOTS.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {chromium} from "playwright-core";

const shots = process.env.HALVIK_SHOTS;
const failures = [];

export async function check(name, body) {
  try {
    await body();
    console.log("ok   " + name);
  } catch (e) {
    failures.push(name);
    console.log("FAIL " + name + ": " + (e && e.stack ? e.stack : e));
  }
}

export function expect(condition, message) {
  if (!condition) throw new Error(message);
}

export async function until(what, probe, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    last = await probe();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error("timed out waiting for " + what);
}

export async function shot(page, name) {
  await page.screenshot({path: path.join(shots, name + ".png"), fullPage: true});
}

// Runs `body` with a browser of a fresh profile; then prints the outcome of
// the checks and exits 1 when any failed.
export async function withBrowser(body) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "halvik-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: {width: 1200, height: 900},
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run",
           "--autoplay-policy=no-user-gesture-required"],
  });
  context.on("page", (p) => p.on("pageerror", (e) => console.log("page error: " + e.message)));
  try {
    await body(context);
  } finally {
    await context.close();
    fs.rmSync(profile, {recursive: true, force: true});
  }
  console.log(failures.length === 0 ? "all browser checks passed" : failures.length + " browser checks failed");
  process.exit(failures.length === 0 ? 0 : 1);
}
