// provider_select_browser.mjs: the identity-provider selection page
// ("/-/login" on a server without a provider) in headless Chromium: what the
// page's own style sheets made of it, and every content-security-policy
// violation and console error on the way.
//
//   node site/test/provider_select_browser.mjs http://127.0.0.1:PORT
//
// Prints one line of JSON; exits non-zero when the browser could not run.
import { launchChromium, runGuardMs, stepGuardMs } from "../../testlib/chromium.mjs";

const [base] = process.argv.slice(2);

setTimeout(() => {
  console.error("FAIL: the browser run took too long");
  process.exit(3);
}, runGuardMs).unref();

const browser = await launchChromium();
const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
// Nothing leaves the machine: a sheet of another origin fails to load,
// as it does offline.
await context.route((url) => url.hostname !== "127.0.0.1", (route) => route.abort());
// Every violation, whatever it blocked, as the page itself is told of it;
// but the empty icon ("data:,"), outside the policy's img-src on every page
// of the site.
await context.addInitScript(() => {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (ev) => {
    if (ev.violatedDirective === "img-src" && ev.blockedURI === "data") return;
    window.__violations.push(`${ev.violatedDirective} ${ev.blockedURI}`);
  }, true);
});
const page = await context.newPage();
// A bound against a hang only: no result here depends on speed.
page.setDefaultTimeout(stepGuardMs);
const report = { errors: [], failed: [] };
page.on("console", (m) => {
  if (m.type() !== "error") return;
  // The frame's empty icon ("data:,") is outside the policy's img-src on
  // every page of the site.
  if (m.text().startsWith("Loading the image 'data:,' violates")) return;
  report.errors.push(m.text());
});
page.on("pageerror", (e) => report.errors.push(e.message));
page.on("requestfailed", (r) => report.failed.push(r.url()));
try {
  const answer = await page.goto(base + "/-/login", { waitUntil: "load" });
  report.status = answer.status();
  report.violations = await page.evaluate(() => window.__violations);
  report.style = await page.evaluate(() => {
    const css = (sel, prop) => {
      const e = document.querySelector(sel);
      return e ? getComputedStyle(e)[prop] : null;
    };
    return {
      bodyDisplay: css("body", "display"),
      bodyMaxWidth: css("body", "maxWidth"),
      menuJustify: css("body > .menu", "justifyContent"),
      buttonColor: css("button[type=submit]", "color"),
      buttonBackground: css("button[type=submit]", "backgroundColor"),
    };
  });
} catch (err) {
  report.error = err.message;
}
console.log(JSON.stringify(report));
await browser.close();
process.exit(0);
