// tree_browser.mjs: loads pages of a running server in headless Chromium,
// keeps a screenshot of each and fails on any console error or page error
// other than the blocked requests to the CDN origin (nothing leaves the
// machine) and the refused empty icon.
//
//   node pages/test/tree_browser.mjs http://127.0.0.1:PORT OUTDIR /path1 /path2 ...
//
// Prints "ok N" for the N-th path (from 0) once it rendered cleanly; exits
// non-zero on the first failure.
import { launchChromium, runGuardMs, settled, stepGuardMs, watchHtmx, watchRequests, withOpenRequests } from "../../testlib/chromium.mjs";

const [base, outDir, ...paths] = process.argv.slice(2);
const CDN = "https://cdn.jsdelivr.net";

setTimeout(() => {
  console.error("FAIL: the browser run took too long");
  process.exit(3);
}, runGuardMs).unref();

const browser = await launchChromium();

let failed = false;
for (let i = 0; i < paths.length; i++) {
  const problems = [];
  const context = await browser.newContext();
  await context.route((url) => !url.href.startsWith(base), (route) => route.abort());
  await watchHtmx(context);
  const page = await context.newPage();
  watchRequests(page);
  // A bound against a hang only: a loaded two-core runner can take many
  // seconds to render a page, and no result here depends on speed.
  page.setDefaultTimeout(stepGuardMs);
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    const where = msg.location() ? msg.location().url : "";
    if (where.startsWith(CDN) || msg.text().includes(CDN)) return;
    // The frame's empty icon ("data:,", there to spare a favicon request)
    // is outside the security policy's img-src; the browser reports it.
    if (msg.text().startsWith("Loading the image 'data:,' violates")) return;
    problems.push(`console error: ${msg.text()} (${where})`);
  });
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  try {
    const response = await page.goto(base + paths[i], { waitUntil: "load" });
    if (!response || response.status() !== 200) problems.push(`status ${response && response.status()}`);
    // The page's own images are in by "load"; what htmx asks for after it
    // is let finish. The highlighter's refused load from the CDN is not
    // waited for: it ends in a warning that nothing here checks.
    await settled(page);
    // Every image of the site's own (the entries' icons) loaded.
    const broken = await page.evaluate((origin) => [...document.images]
      .filter((img) => img.src.startsWith(origin) && !(img.complete && img.naturalWidth > 0))
      .map((img) => img.src), base);
    if (broken.length) problems.push(`images not loaded: ${broken.join(" ")}`);
    const rows = await page.locator("table tr").count();
    if (rows === 0) problems.push("no table rows rendered");
    await page.screenshot({ path: `${outDir}/page-${i}.png`, fullPage: true });
  } catch (err) {
    problems.push(withOpenRequests(page, err));
  }
  await context.close();
  if (problems.length) {
    console.log(`FAIL ${i} ${paths[i]}: ${problems.join("; ")}`);
    failed = true;
    break;
  }
  console.log(`ok ${i}`);
}
await browser.close();
if (!failed) console.log("done");
process.exit(failed ? 1 : 0);
