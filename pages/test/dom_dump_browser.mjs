// dom_dump_browser.mjs: loads each address in headless Chromium, each in a
// context of its own (nothing shared between them, as with a browser run
// for each), and writes the document as it stands once loaded to
// OUTDIR/INDEX.html, INDEX counting the addresses from 0: one browser for
// all of them, where a browser started for each costs most of the run.
//
//   node pages/test/dom_dump_browser.mjs OUTDIR ADDRESS[|SELECTOR|TEXT] ...
//
// With SELECTOR and TEXT, the document is written once that element's text
// is no longer TEXT: a page whose script fills it in after the load.
import { writeFileSync } from "node:fs";
import { launchChromium, runGuardMs, stepGuardMs } from "../../testlib/chromium.mjs";

const [outDir, ...addresses] = process.argv.slice(2);

setTimeout(() => {
  console.error("FAIL: the browser run took too long");
  process.exit(3);
}, runGuardMs).unref();

const browser = await launchChromium();
try {
  for (const [index, given] of addresses.entries()) {
    const [address, selector, text] = given.split("|");
    const context = await browser.newContext();
    const page = await context.newPage();
    // A bound against a hang only: no result here depends on speed.
    page.setDefaultTimeout(stepGuardMs);
    await page.goto(address, { waitUntil: "load" });
    if (selector)
      await page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent !== t, [selector, text]);
    writeFileSync(`${outDir}/${index}.html`, await page.content());
    await context.close();
  }
} finally {
  await browser.close();
}
console.log("done");
