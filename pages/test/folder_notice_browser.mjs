// folder_notice_browser.mjs: opens a folder too wide to list in the column
// browser, in headless Chromium at a desk's and at a phone's width, and
// measures the notice under its listing: it wraps within the listing's
// width, so it never widens its column, and, scrolled into view, every line
// of it stands inside every box that could clip it.
//
//   node pages/test/folder_notice_browser.mjs http://127.0.0.1:PORT OUTDIR START FOLDER
//
// Prints "ok WIDTH" for each width whose notice is whole, "FAIL WIDTH: ..."
// with what is wrong for the others, and "done" when all were; exits
// non-zero when any failed.
import { launchChromium, openWatchedPage, runGuardMs, settled, withOpenRequests } from "../../testlib/chromium.mjs";

const [base, outDir, start, folder] = process.argv.slice(2);

setTimeout(() => {
  console.error("FAIL: the browser run took too long");
  process.exit(3);
}, runGuardMs).unref();

const browser = await launchChromium();

// Where the notice's text stands against the boxes that would clip it:
// every scrolling or clipping box it is inside, scrolled to its start.
function measure() {
  const notice = document.querySelector(".mcolumn .mcolumn .mcolumn-notice");
  if (!notice) return null;
  const range = document.createRange();
  range.selectNodeContents(notice);
  const lines = [...range.getClientRects()].map((r) => ({ left: r.left, right: r.right }));
  const listing = notice.parentElement.querySelector("table").getBoundingClientRect();
  const clips = [];
  for (let el = notice.parentElement; el; el = el.parentElement) {
    const style = getComputedStyle(el);
    if (style.overflowX === "visible") continue;
    const r = el.getBoundingClientRect();
    clips.push({ name: el.className || el.tagName, left: r.left, right: r.left + el.clientWidth, scrollLeft: el.scrollLeft });
  }
  return { text: notice.textContent, lines, clips, listing: { left: listing.left, right: listing.right },
           box: { width: notice.clientWidth, scroll: notice.scrollWidth } };
}

let failed = false;
for (const width of [1280, 390]) {
  const problems = [];
  const { context, page } = await openWatchedPage(browser, base, problems, { viewport: { width, height: 800 } });
  try {
    const response = await page.goto(base + start, { waitUntil: "load" });
    if (!response || response.status() !== 200) problems.push(`status ${response && response.status()}`);
    await page.locator(".mcolumn").first().waitFor();
    await settled(page);
    await page.locator(".mcolumn-tree td.objtree > a").filter({ hasText: new RegExp("^" + folder + "$") }).click();
    const notice = page.locator(".mcolumn .mcolumn .mcolumn-notice");
    await notice.waitFor();
    await settled(page);
    await notice.scrollIntoViewIfNeeded();
    const got = await page.evaluate(measure);
    if (!got) {
      problems.push("no notice under the folder's column");
    } else {
      if (got.box.scroll > got.box.width + 1)
        problems.push(`the notice's text is ${got.box.scroll} px wide in a box of ${got.box.width}`);
      for (const line of got.lines) {
        if (line.right > got.listing.right + 1)
          problems.push(`a line of the notice ends at x ${line.right}, past its listing's end at ${got.listing.right}`);
        for (const clip of got.clips)
          if (line.left < clip.left - 1 || line.right > clip.right + 1)
            problems.push(`a line of the notice stands at x ${line.left} to ${line.right}, outside ${clip.name} (${clip.left} to ${clip.right})`);
      }
    }
    if (problems.length && got) problems.push(JSON.stringify(got));
    await page.screenshot({ path: `${outDir}/folder-notice-${width}.png` });
  } catch (err) {
    problems.push(withOpenRequests(page, err));
  }
  await context.close();
  if (problems.length) {
    console.log(`FAIL ${width}: ${problems.join("; ")}`);
    failed = true;
    continue;
  }
  console.log(`ok ${width}`);
}
await browser.close();
if (!failed) console.log("done");
process.exit(failed ? 1 : 0);
