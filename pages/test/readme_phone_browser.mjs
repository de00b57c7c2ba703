// readme_phone_browser.mjs: opens a repository's home page in headless
// Chromium at a phone's size (390 by 844) and measures its README: on how
// many lines each code span in a table cell is laid out, whether each table
// fits its box or scrolls in it, how a long code span in a paragraph is
// laid out, and whether the page itself is wider than the window. Then
// moves the keyboard's focus, by Tab alone, to the link "#end" in the last
// cell of a table, and measures where that link stands.
//
//   node pages/test/readme_phone_browser.mjs http://127.0.0.1:PORT /REPO/
//
// Prints one line of JSON; exits non-zero when the browser could not run.
import { launchChromium, runGuardMs, stepGuardMs } from "../../testlib/chromium.mjs";

const [base, path] = process.argv.slice(2);

setTimeout(() => {
  console.error("FAIL: the browser run took too long");
  process.exit(3);
}, runGuardMs).unref();

const browser = await launchChromium();
const context = await browser.newContext({ viewport: { width: 390, height: 844 } });
// Nothing leaves the machine.
await context.route((url) => url.hostname !== "127.0.0.1", (route) => route.abort());
const page = await context.newPage();
// A bound against a hang only: no result here depends on speed.
page.setDefaultTimeout(stepGuardMs);
const report = {};
try {
  await page.goto(base + path, { waitUntil: "load" });
  // Laid out with the fonts it will keep (those of other origins are
  // refused, so the fallbacks).
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  Object.assign(report, await page.evaluate(() => {
    const readme = document.querySelector("#readme");
    const box = readme.getBoundingClientRect();
    const within = (r, outer) => r.left >= outer.left - 0.5 && r.right <= outer.right + 0.5;
    return {
      window: window.innerWidth,
      page: document.documentElement.scrollWidth,
      // Each table: its box's width, its content's, and whether the box
      // stands inside the README's.
      tables: [...readme.querySelectorAll("table")].map((t) => ({
        box: t.clientWidth,
        content: t.scrollWidth,
        inReadme: within(t.getBoundingClientRect(), box),
      })),
      // The code spans in cells, and the texts of those laid over more
      // than one line.
      cellSpans: readme.querySelectorAll("td code, th code").length,
      brokenCells: [...readme.querySelectorAll("td code, th code")]
        .filter((c) => c.getClientRects().length > 1).map((c) => c.textContent),
      // Each code span in a paragraph: its lines, and whether each line
      // stays inside the paragraph.
      paragraphSpans: [...readme.querySelectorAll("p > code")].map((c) => {
        const p = c.parentElement.getBoundingClientRect();
        return { lines: c.getClientRects().length, inside: [...c.getClientRects()].every((r) => within(r, p)) };
      }),
    };
  }));
  // Tab until the link has the focus, at most once per focusable thing on
  // the page and a few more.
  const presses = await page.evaluate(() => document.querySelectorAll("a[href], input, button, [tabindex]").length + 8);
  let focused = false;
  for (let i = 0; i < presses && !focused; ++i) {
    await page.keyboard.press("Tab");
    focused = await page.evaluate(() => document.activeElement?.getAttribute("href") === "#end");
  }
  report.focus = focused ? await page.evaluate(() => {
    const link = document.activeElement;
    const table = link.closest("table");
    const l = link.getBoundingClientRect();
    const t = table.getBoundingClientRect();
    return {
      tableScrolled: table.scrollLeft > 0,
      linkInTable: l.left >= t.left - 0.5 && l.right <= t.right + 0.5,
      pageScrolled: window.scrollX,
    };
  }) : "never focused";
} catch (err) {
  report.error = err.message;
}
console.log(JSON.stringify(report));
await browser.close();
process.exit(0);
