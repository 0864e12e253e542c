// The Deliveries page in Debian's chromium (headless), against the GUI of a
// station whose outbox holds pending, delivered and failed deliveries.
// Started by tests/e2e/deliveries_browser_test.cpp, which fills the outbox
// and checks it after.
//
// Environment: HALVIK_GUI_URL (http://127.0.0.1:PORT), HALVIK_SHOTS (folder
// for the screenshots). Prints one line per check; exits 1 when any failed.
import {check, expect, shot, until, withBrowser} from "./harness.mjs";

const base = process.env.HALVIK_GUI_URL;

// The text of each row of the table `id`.
async function rows(page, id) {
  return page.locator("#" + id + " tbody tr").allTextContents();
}

function rowWith(page, id, text) {
  return page.locator("#" + id + " tbody tr", {hasText: text});
}

await withBrowser(async (context) => {
  await check("index.html warns of the lost input and shows the count of pending deliveries", async () => {
    const index = await context.newPage();
    await index.goto(base + "/index.html");
    await until("the count", async () =>
        (await index.textContent("#deliveries-pending")) === "Deliveries pending: 1");
    expect((await index.getAttribute("#deliveries-pending", "href")) === "deliveries.html",
           "the count links to the Deliveries page");
    // The station's sound input is lost: the warning stands above everything.
    await until("the health banner", async () => await index.isVisible("#health"));
    const warning = await index.textContent("#health");
    expect(warning === "The station may not hear pages: input lost", "the warning: " + warning);
    await shot(index, "index-health");
    await index.click("nav a:text('Deliveries')");
    await until("the Deliveries page", async () => index.url().endsWith("/deliveries.html"));
    await index.close();
  });

  const page = await context.newPage();
  await page.goto(base + "/deliveries.html");

  await check("deliveries.html lists pending, delivered and failed deliveries", async () => {
    await until("the rows", async () => (await rows(page, "failed")).length === 2);
    const pending = await rows(page, "pending");
    expect(pending.length === 1 && pending[0].includes("webhook") &&
           pending[0].includes("https://hooks.example.org/station") && pending[0].includes("HTTP 500"),
           "the pending webhook: " + pending);
    const delivered = await rows(page, "delivered");
    expect(delivered.length === 1 && delivered[0].includes("chief@example.org"),
           "the delivered e-mail: " + delivered);
    const failed = await rows(page, "failed");
    expect(failed[0].includes("530 Login incorrect") && failed[1].includes("apprise exit status 1"),
           "the failed ones, the last given up first: " + failed);
    // A description is text, never markup of the page.
    expect(failed[0].includes('<img src=x onerror="window.injected=1">ftp.example.org'),
           "the description as it is: " + failed[0]);
    expect(await page.locator("#failed img").count() === 0 &&
           !(await page.evaluate(() => window.injected)), "no element made from a description");
    expect(await rowWith(page, "pending", "webhook").locator("button").count() === 2 &&
           await page.locator("#delivered button").count() === 0,
           "Retry now and Drop on pending and failed rows only");
    await shot(page, "deliveries");
  });

  await check("Retry now sends a failed delivery back to the outbox", async () => {
    await rowWith(page, "failed", "apprise").locator("button:text('Retry now')").click();
    await until("the delivery among the pending ones",
                async () => (await rows(page, "pending")).some((r) => r.includes("apprise (2 URLs)")));
    expect((await rows(page, "failed")).length === 1, "one failed delivery left");
    expect((await page.textContent("#message")).startsWith("To be tried now"), "the page says so");
    await shot(page, "deliveries-retried");
  });

  await check("Drop asks first and removes the delivery only when confirmed", async () => {
    const drop = () => rowWith(page, "pending", "webhook").locator("button:text('Drop')").click();
    let asked = "";
    page.once("dialog", (dialog) => {
      asked = dialog.message();
      dialog.dismiss();
    });
    await drop();
    expect(asked.includes("https://hooks.example.org/station"), "the question names it: " + asked);
    await page.waitForTimeout(3500);  // a refresh
    expect((await rows(page, "pending")).some((r) => r.includes("webhook")), "kept when not confirmed");
    page.once("dialog", (dialog) => dialog.accept());
    await drop();
    await until("the row gone", async () => !(await rows(page, "pending")).some((r) => r.includes("webhook")));
    expect((await page.textContent("#message")).startsWith("Dropped"), "the page says so");
  });
  await page.close();
});
