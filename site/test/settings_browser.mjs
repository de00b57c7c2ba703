// settings_browser.mjs: the settings page in headless Chromium, signed in by
// the session cookie the test made: creates a token through the form, reads
// the secret shown once and the width its field may take, reloads, then
// presses "[revoke]" twice, declining the confirmation first and accepting
// it next.
//
//   node site/test/settings_browser.mjs http://127.0.0.1:PORT SESSION-ID-VALUE
//
// Prints one line of JSON; exits non-zero when the browser could not run.
import { launchChromium, runGuardMs, stepGuardMs } from "../../testlib/chromium.mjs";

const [base, session] = process.argv.slice(2);

setTimeout(() => {
  console.error("FAIL: the browser run took too long");
  process.exit(3);
}, runGuardMs).unref();

const browser = await launchChromium();
const context = await browser.newContext({ timezoneId: "Asia/Kolkata" });
// Nothing leaves the machine.
await context.route((url) => url.hostname !== "127.0.0.1", (route) => route.abort());
await context.addCookies([{ name: "SessionID", value: session, url: base }]);
const page = await context.newPage();
// A bound against a hang only: a loaded two-core runner can take many
// seconds to render a page, and no result here depends on speed.
page.setDefaultTimeout(stepGuardMs);
const report = { errors: [], dialogs: [] };
page.on("pageerror", (e) => report.errors.push(e.message));
page.on("console", (m) => {
  if (m.type() !== "error") return;
  const where = m.location() ? m.location().url : "";
  // The frame's empty icon ("data:,") is outside the security policy's
  // img-src, and requests off this machine are aborted on purpose.
  if (m.text().startsWith("Loading the image 'data:,' violates")) return;
  if (!where.startsWith(base)) return;
  report.errors.push(`${m.text()} (${where})`);
});
const rows = () => page.locator("table.tokens tr").count();
try {
  await page.goto(base + "/-/settings", { waitUntil: "load" });
  report.tzoffset = await page.locator("input.nsa-input-tzoffset").first().inputValue();
  await page.fill("#pat-create-label", "from the browser");
  // The POST answers 303 to the same address: wait for the new document.
  await Promise.all([page.waitForNavigation({ waitUntil: "load" }), page.click("button.usa-button")]);
  report.secret = (await page.locator("#pat-display").count()) ? await page.inputValue("#pat-display") : null;
  // The site sheet's width rule for the shown secret, in the root's rem.
  report.secretMaxWidthRem = await page.$eval("#pat-display", (e) =>
    parseFloat(getComputedStyle(e).maxWidth) / parseFloat(getComputedStyle(document.documentElement).fontSize));
  report.rowsAfterCreate = await rows();
  await page.reload({ waitUntil: "load" });
  report.secretAfterReload = await page.locator("#pat-display").count();

  page.once("dialog", (d) => { report.dialogs.push(d.message()); d.dismiss(); });
  await page.click("button.usa-link");
  // The dialog is answered inside the click; a declined one leaves the
  // page where it is, so the rows are counted at once.
  report.rowsAfterDecline = await rows();

  page.once("dialog", (d) => { report.dialogs.push(d.message()); d.accept(); });
  await Promise.all([page.waitForNavigation({ waitUntil: "load" }), page.click("button.usa-link")]);
  report.rowsAfterAccept = await rows();
} catch (err) {
  report.error = err.message;
}
console.log(JSON.stringify(report));
await browser.close();
process.exit(0);
