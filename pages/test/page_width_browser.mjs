// page_width_browser.mjs: opens pages of a running server in headless
// Chromium at each of the given window widths (844 px high) and measures
// whether the page itself is wider than the window, and which of its
// elements reach past the window's right edge (a box that scrolls its own
// content sideways counts as inside).
//
//   node pages/test/page_width_browser.mjs http://127.0.0.1:PORT 390,320 /REPO/commit/ID ...
//
// Prints one line of JSON a page and width:
//   {"path":P,"window":W,"page":SCROLLWIDTH,"past":["TAG#ID.CLASS", ...]}
// or {"path":P,"window":W,"error":TEXT}; exits non-zero when the browser
// could not run.
import { launchChromium, runGuardMs, stepGuardMs } from "../../testlib/chromium.mjs";

const [base, widthsText, ...paths] = process.argv.slice(2);

setTimeout(() => {
  console.error("FAIL: the browser run took too long");
  process.exit(3);
}, runGuardMs).unref();

const browser = await launchChromium();
for (const width of widthsText.split(",").map(Number)) {
  const context = await browser.newContext({ viewport: { width, height: 844 } });
  // Nothing leaves the machine.
  await context.route((url) => url.hostname !== "127.0.0.1", (route) => route.abort());
  const page = await context.newPage();
  // A bound against a hang only: no result here depends on speed.
  page.setDefaultTimeout(stepGuardMs);
  for (const path of paths) {
    const report = { path, window: width };
    try {
      await page.goto(base + path, { waitUntil: "load" });
      await page.evaluate(() => document.fonts.ready.then(() => undefined));
      Object.assign(report, await page.evaluate(() => {
        const scrollsItself = (el) => {
          for (let p = el.parentElement; p && p !== document.body; p = p.parentElement)
            if (["auto", "scroll", "hidden"].includes(getComputedStyle(p).overflowX)) return true;
          return false;
        };
        const name = (el) => el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") +
          (el.classList.length ? "." + [...el.classList].join(".") : "");
        return {
          page: document.documentElement.scrollWidth,
          past: [...document.body.querySelectorAll("*")]
            .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 1 && !scrollsItself(el))
            .slice(0, 10).map(name),
        };
      }));
    } catch (err) {
      report.error = err.message;
    }
    console.log(JSON.stringify(report));
  }
  await context.close();
}
await browser.close();
process.exit(0);
