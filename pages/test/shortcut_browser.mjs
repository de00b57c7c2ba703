// shortcut_browser.mjs: opens a page of a running server in headless
// Chromium, presses "t" (the site script's way to the file search) and
// reports where the browser went and what the server answered there.
//
//   node pages/test/shortcut_browser.mjs http://127.0.0.1:PORT /PATH
//
// Prints one line of JSON; exits non-zero when the browser could not run.
import { launchChromium, runGuardMs, stepGuardMs } from "../../testlib/chromium.mjs";

const [base, start] = process.argv.slice(2);

setTimeout(() => {
  console.error("FAIL: the browser run took too long");
  process.exit(3);
}, runGuardMs).unref();

const browser = await launchChromium();
const context = await browser.newContext();
// Nothing leaves the machine.
await context.route((url) => url.hostname !== "127.0.0.1", (route) => route.abort());
const page = await context.newPage();
// A bound against a hang only: no result here depends on speed.
page.setDefaultTimeout(stepGuardMs);
const report = {};
try {
  await page.goto(base + start, { waitUntil: "load" });
  // The next document the page navigates to, whichever it is.
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.request().isNavigationRequest() && r.frame() === page.mainFrame()),
    page.keyboard.press("t"),
  ]);
  report.landed = new URL(answer.url()).pathname;
  report.status = answer.status();
  report.page = answer.headers()["x-page"] || null;
} catch (err) {
  report.error = err.message;
}
console.log(JSON.stringify(report));
await browser.close();
process.exit(0);
