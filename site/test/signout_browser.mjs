// signout_browser.mjs: signed in by the session cookie the test made, opens
// the repository "trap", whose README shows "/-/logout" as an image, then
// follows "/-/logout" itself; after each step asks for the settings page,
// which only a signed-in user sees (anyone else is sent to "/-/login").
//
//   node site/test/signout_browser.mjs http://127.0.0.1:PORT SESSION-ID-VALUE
//
// Prints one line of JSON; exits non-zero when the browser could not run.
import { launchChromium, runGuardMs, stepGuardMs } from "../../testlib/chromium.mjs";

const [base, session] = process.argv.slice(2);

setTimeout(() => {
  console.error("FAIL: the browser run took too long");
  process.exit(3);
}, runGuardMs).unref();

const browser = await launchChromium();
const context = await browser.newContext();
// Nothing leaves the machine.
await context.route((url) => url.hostname !== "127.0.0.1", (route) => route.abort());
await context.addCookies([{ name: "SessionID", value: session, url: base }]);
const page = await context.newPage();
// A bound against a hang only: a loaded two-core runner can take many
// seconds to render a page, and no result here depends on speed.
page.setDefaultTimeout(stepGuardMs);
const report = {};
// Where the settings page's address leads with the cookies kept so far.
const settingsLandsAt = async () => {
  await page.goto(base + "/-/settings", { waitUntil: "load" });
  return new URL(page.url()).pathname;
};
try {
  report.before = await settingsLandsAt();
  // The image's answer, whichever it is; the page's "load" waits for it.
  const image = page.waitForResponse((r) => new URL(r.url()).pathname === "/-/logout");
  await page.goto(base + "/trap/", { waitUntil: "load" });
  report.imageAsked = (await image).status();
  report.afterReadme = await settingsLandsAt();
  await page.goto(base + "/-/logout", { waitUntil: "load" });
  report.landed = new URL(page.url()).pathname;
  report.afterSignOut = await settingsLandsAt();
} catch (err) {
  report.error = err.message;
}
console.log(JSON.stringify(report));
await browser.close();
process.exit(0);
