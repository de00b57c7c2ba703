// refs_browser.mjs: the log, branches and other repository pages of a
// running server in headless Chromium.
//
//   node pages/test/refs_browser.mjs http://127.0.0.1:PORT /r/log/ /r/heads/ /r/ ...
//
// The log is scrolled to its end (each next-page row loads the next rows),
// back to the top and down again step by step; prints "log " and the
// commit ids of its rows in page order. The branches page prints "sorted
// ok" when its rows stand in ascending data-int of the age column. Every
// page must load without a console or page error, other than the refused
// loads from outside the server (the CDN, the avatar service) and the
// frame's empty icon. Exits non-zero on any failure.
import { launchChromium, openWatchedPage, runGuardMs, settled, withOpenRequests } from "../../testlib/chromium.mjs";

const [base, logPath, headsPath, ...others] = process.argv.slice(2);

// A bound on the whole run, generous for two busy cores: a hang fails.
setTimeout(() => {
  console.error("FAIL: the browser run took too long");
  process.exit(3);
}, runGuardMs).unref();

const browser = await launchChromium();
let failed = false;

async function open(path, work) {
  const problems = [];
  const { context, page } = await openWatchedPage(browser, base, problems, { viewport: { width: 1200, height: 700 } });
  try {
    const response = await page.goto(base + path, { waitUntil: "load" });
    if (!response || response.status() !== 200) problems.push(`status ${response && response.status()}`);
    await settled(page);
    if (work) await work(page, problems);
  } catch (err) {
    problems.push(withOpenRequests(page, err));
  }
  await context.close();
  if (problems.length) {
    console.log(`FAIL ${path}: ${problems.join("; ")}`);
    failed = true;
  } else {
    console.log(`ok ${path}`);
  }
}

const rowCount = (page) => page.evaluate(() => document.querySelectorAll("table tbody tr").length);

await open(logPath, async (page, problems) => {
  // Down to the end: while the last row asks for more, scroll it into view
  // and wait for the rows it brings.
  for (let i = 0; i < 100; i++) {
    const more = await page.evaluate(() => {
      const rows = document.querySelectorAll("table tbody tr");
      const last = rows[rows.length - 1];
      return last && last.hasAttribute("hx-get");
    });
    if (!more) break;
    const before = await rowCount(page);
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await page.waitForFunction((n) => document.querySelectorAll("table tbody tr").length > n, before);
    await settled(page);
  }
  // Back to the top and down again a half screen at a time, past every
  // spent next-page row; a row that asked again would have begun its
  // request within the step's two frames, and its rows are in before the
  // next step.
  await page.evaluate(() => window.scrollTo(0, 0));
  const height = await page.evaluate(() => document.body.scrollHeight);
  for (let y = 0; y <= height; y += 350) {
    await page.evaluate((to) => window.scrollTo(0, to), y);
    await settled(page);
  }
  const ids = await page.evaluate(() =>
    [...document.querySelectorAll("table tbody tr td a[href*='/commit/']")].map((a) =>
      a.getAttribute("href").replace(/^.*\/commit\//, "")));
  if (ids.length === 0) problems.push("no log rows");
  console.log("log " + ids.map((id) => id + " ").join(""));
});

await open(headsPath, async (page, problems) => {
  const ages = await page.evaluate(() =>
    [...document.querySelector("table.sortableint tbody").rows].map((r) => Number(r.cells[3].dataset.int)));
  const sorted = ages.every((v, i) => i === 0 || ages[i - 1] <= v);
  if (ages.length < 2 || !sorted) problems.push(`ages not ascending: ${ages.join(" ")}`);
  else console.log("sorted ok");
});

for (const path of others) await open(path);

await browser.close();
process.exit(failed ? 1 : 0);
