// miller_browser.mjs: walks the column browser of a running server in
// headless Chromium as a visitor does, by clicks: the root column loads by
// itself, each folder click opens its column nested in the one before (a
// click on another folder of a column replaces what stood right of it), and
// a file link leads to the file's page. Fails on any console error or page
// error other than the blocked requests to the CDN origin (nothing leaves
// the machine) and the refused empty icon.
//
//   node pages/test/miller_browser.mjs http://127.0.0.1:PORT OUTDIR VISITS.json
//
// VISITS.json holds a list of visits, each one load of a column page and
// the files reached from it in order:
//   [{"start": "/open/miller/-/", "files": [
//      {"folders": ["odd", "a&b"], "file": "in a&b.txt", "expect": "/open/tree/-/odd/a%26b/in%20a%26b.txt"}]}]
// "expect" is the address the file's link must lead to: the last file of a
// visit is followed by a click, the others by the address the browser
// resolves from the link. Prints "ok N" for the N-th visit once it went
// cleanly, and "done" after the last; exits non-zero on the first failure.
import { readFileSync } from "node:fs";
import { launchChromium, openWatchedPage, runGuardMs, settled, withOpenRequests } from "../../testlib/chromium.mjs";

const [base, outDir, visitsFile] = process.argv.slice(2);
const visits = JSON.parse(readFileSync(visitsFile, "utf8"));

setTimeout(() => {
  console.error("FAIL: the browser run took too long");
  process.exit(3);
}, runGuardMs).unref();

const browser = await launchChromium();

// A pattern that matches `name` and nothing else.
function exactly(name) {
  return new RegExp("^" + name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$");
}

// The link of column `depth` whose text is `name`, exactly.
function linkIn(page, depth, cell, name) {
  return page.locator(".mcolumn").nth(depth).locator(`:scope > .mcolumn-left td.${cell} > a`)
    .filter({ hasText: exactly(name) });
}

// Clicks the folder `name` of column `depth` and waits for the column it
// opens right of it: a new element (whatever stood there before is marked
// first, as a click on a folder beside an open one replaces that column
// only once the answer has come) whose breadcrumb names the folder as it is
// called in the tree; then for htmx to be done with the click's request, so
// that what is counted or clicked next sees the column settled.
async function openFolder(page, depth, name) {
  await page.evaluate((d) => {
    const old = document.querySelectorAll(".mcolumn")[d];
    if (old) old.dataset.replaced = "yes";
  }, depth + 1);
  await linkIn(page, depth, "objtree", name).click();
  await page.waitForFunction(([d, want]) => {
    const column = document.querySelectorAll(".mcolumn")[d];
    if (!column || column.dataset.replaced) return false;
    const crumb = column.querySelector(":scope > .mcolumn-left .usa-breadcrumb span");
    return crumb !== null && crumb.textContent === want;
  }, [depth + 1, name]);
  await settled(page);
}

let failed = false;
for (let i = 0; i < visits.length; i++) {
  const visit = visits[i];
  const problems = [];
  const columnRequests = [];
  const { context, page } = await openWatchedPage(browser, base, problems);
  page.on("request", (req) => {
    if (req.headers()["hx-request"] === "true") columnRequests.push(req.url());
  });
  try {
    const response = await page.goto(base + visit.start, { waitUntil: "load" });
    if (!response || response.status() !== 200) problems.push(`status ${response && response.status()}`);
    // The root column comes by htmx once its place is in view.
    await page.locator(".mcolumn").first().waitFor();
    await settled(page);
    let opened = [];  // the folders open now, by depth
    for (let f = 0; f < visit.files.length && !problems.length; f++) {
      const { folders, file, expect } = visit.files[f];
      let same = 0;
      while (same < opened.length && same < folders.length && opened[same] === folders[same]) same++;
      // Deeper columns open: the last folder is clicked again, which shows
      // its column alone.
      if (same === folders.length && opened.length > same && same > 0) same--;
      opened = opened.slice(0, same);
      for (let depth = same; depth < folders.length && !problems.length; depth++) {
        const name = folders[depth];
        const before = columnRequests.length;
        await openFolder(page, depth, name);
        const column = page.locator(".mcolumn").nth(depth + 1);
        const nested = await column.evaluate((el) => el.parentElement.classList.contains("target"));
        if (!nested) problems.push(`column ${depth + 1} is not inside the column before it`);
        if (columnRequests.length !== before + 1)
          problems.push(`the click on ${name} made ${columnRequests.length - before} column requests`);
        opened.push(name);
      }
      const columns = await page.locator(".mcolumn").count();
      if (columns !== folders.length + 1) problems.push(`${columns} columns open, not ${folders.length + 1}`);
      if (problems.length) break;
      const link = linkIn(page, folders.length, "objblob", file);
      if (f + 1 < visit.files.length) {
        const href = await link.evaluate((a) => a.href);
        if (href !== base + expect) problems.push(`the link of ${file} leads to ${href}, not ${base + expect}`);
        continue;
      }
      await page.screenshot({ path: `${outDir}/miller-${i}.png`, fullPage: true });
      const [nav] = await Promise.all([page.waitForNavigation({ waitUntil: "load" }), link.click()]);
      if (page.url() !== base + expect) problems.push(`the link of ${file} led to ${page.url()}, not ${base + expect}`);
      if (!nav || nav.status() !== 200) problems.push(`the file page answered ${nav && nav.status()}`);
      const id = await page.evaluate(() => document.body.id);
      if (id !== "page-blob") problems.push(`the link of ${file} led to the page ${id}`);
    }
  } catch (err) {
    problems.push(withOpenRequests(page, err));
  }
  await context.close();
  if (problems.length) {
    console.log(`FAIL ${i} ${visit.start}: ${problems.join("; ")}`);
    failed = true;
    break;
  }
  console.log(`ok ${i}`);
}
await browser.close();
if (!failed) console.log("done");
process.exit(failed ? 1 : 0);
