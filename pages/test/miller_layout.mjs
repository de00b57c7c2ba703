// miller_layout.mjs: lays the column browser out in headless Chromium at a
// desk's and at a phone's width and measures where the columns stand once
// folders are opened by clicks: each column right of the one it was opened
// from, level with it; every column's listing held to the page's limit
// and scrolling on its own; the page never wider than the window, the row
// of columns scrolling sideways inside its own box instead; the icons at
// their full size.
//
//   node pages/test/miller_layout.mjs http://127.0.0.1:PORT OUTDIR START FOLDER...
//
// START is the page's address; FOLDER... are opened one after another,
// the first in the root column, each next one in the column the one before
// opened. The first two columns must list more rows than the limit holds.
// Prints "ok WIDTH" for each width laid out cleanly, "FAIL WIDTH: ..."
// with what is wrong for the others, and "done" when all were clean; exits
// non-zero when any failed.
import { launchChromium, openWatchedPage, runGuardMs, settled, withOpenRequests } from "../../testlib/chromium.mjs";

const [base, outDir, start, ...folders] = process.argv.slice(2);

setTimeout(() => {
  console.error("FAIL: the browser run took too long");
  process.exit(3);
}, runGuardMs).unref();

const browser = await launchChromium();

// Opens the folder `name` of column `depth`: clicks its link, waits for the
// column whose breadcrumb names it, then for htmx to be done with it.
async function openFolder(page, depth, name) {
  await page.locator(".mcolumn").nth(depth).locator(":scope > .mcolumn-left td.objtree > a")
    .filter({ hasText: new RegExp("^" + name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$") }).click();
  await page.waitForFunction(([d, want]) => {
    const column = document.querySelectorAll(".mcolumn")[d];
    const crumb = column && column.querySelector(":scope > .mcolumn-left .usa-breadcrumb span");
    return crumb !== null && crumb !== undefined && crumb.textContent === want;
  }, [depth + 1, name]);
  await settled(page);
}

// What the layout shows, measured in the page: the boxes of every column's
// listing and tree, of the row, the icons' sizes and the page's width.
function measure() {
  const box = (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
  };
  const rem = parseFloat(getComputedStyle(document.documentElement).fontSize);
  const row = document.querySelector(".mcolumn");
  const columns = [...document.querySelectorAll(".mcolumn")].map((c) => {
    const tree = c.querySelector(":scope > .mcolumn-left > .mcolumn-tree");
    return {
      left: box(c.querySelector(":scope > .mcolumn-left")),
      tree: box(tree),
      treeScroll: { height: tree.scrollHeight, client: tree.clientHeight },
      rows: tree.querySelectorAll("tr").length,
    };
  });
  const icons = [...document.querySelectorAll(".mcolumn-tree td:first-child img")].map((img) => box(img));
  return {
    limit: window.innerHeight - 13 * rem,
    windowWidth: window.innerWidth,
    pageWidth: document.documentElement.scrollWidth,
    row: { ...box(row), scrollWidth: row.scrollWidth, clientWidth: row.clientWidth,
           clientHeight: row.clientHeight, offsetHeight: row.offsetHeight },
    columns,
    icons,
  };
}

// Scrolls the tree of column `index` down and the row sideways to its end,
// and reports where everything stands after: only what was scrolled moves.
function scrollApart(index) {
  const row = document.querySelector(".mcolumn");
  const trees = [...document.querySelectorAll(".mcolumn-tree")];
  trees[index].scrollTop = 200;
  row.scrollLeft = row.scrollWidth;
  const last = document.querySelectorAll(".mcolumn-left");
  const r = last[last.length - 1].getBoundingClientRect();
  return {
    treeTops: trees.map((t) => t.scrollTop),
    rowLeft: row.scrollLeft,
    pageX: window.scrollX,
    pageY: window.scrollY,
    lastLeft: r.left,
    lastRight: r.right,
  };
}

const near = (a, b) => Math.abs(a - b) <= 1;

let failed = false;
for (const width of [1280, 390]) {
  const problems = [];
  const { context, page } = await openWatchedPage(browser, base, problems, { viewport: { width, height: 800 } });
  try {
    const response = await page.goto(base + start, { waitUntil: "load" });
    if (!response || response.status() !== 200) problems.push(`status ${response && response.status()}`);
    await page.locator(".mcolumn").first().waitFor();
    await settled(page);
    for (let depth = 0; depth < folders.length; depth++) await openFolder(page, depth, folders[depth]);
    const got = await page.evaluate(measure);
    if (got.columns.length !== folders.length + 1)
      problems.push(`${got.columns.length} columns open, not ${folders.length + 1}`);
    got.columns.forEach((c, i) => {
      if (i > 0) {
        const before = got.columns[i - 1].left;
        if (c.left.left < before.right - 1)
          problems.push(`column ${i} starts at x ${c.left.left}, inside column ${i - 1} (x ${before.left} to ${before.right})`);
        if (!near(c.left.top, before.top))
          problems.push(`column ${i} starts at y ${c.left.top}, column ${i - 1} at y ${before.top}`);
      }
      if (c.tree.height > got.limit + 1)
        problems.push(`the tree of column ${i} is ${c.tree.height} px high, above the limit ${got.limit}`);
      if (c.left.bottom > got.row.top + got.limit + 1)
        problems.push(`column ${i} reaches y ${c.left.bottom}, below the row's limit ${got.row.top + got.limit}`);
    });
    // The first two columns hold more rows than the limit: their trees scroll.
    for (const i of [0, 1]) {
      const c = got.columns[i];
      if (c && !(c.treeScroll.height > c.treeScroll.client))
        problems.push(`the tree of column ${i} (${c.rows} rows) does not scroll: ${JSON.stringify(c.treeScroll)}`);
    }
    if (got.row.clientHeight > got.limit + 1)
      problems.push(`the row is ${got.row.clientHeight} px high inside, above the limit ${got.limit}`);
    if (got.pageWidth > got.windowWidth)
      problems.push(`the page is ${got.pageWidth} px wide in a window of ${got.windowWidth}`);
    if (got.row.right > got.windowWidth + 1)
      problems.push(`the row's box ends at x ${got.row.right}, past the window's ${got.windowWidth}`);
    const badIcon = got.icons.find((b) => !near(b.width, 16) || !near(b.height, 16));
    if (!got.icons.length || badIcon) problems.push(`an icon is ${JSON.stringify(badIcon)}, not 16 by 16`);
    const last = got.columns[got.columns.length - 1].left;
    if (width >= 1280 && last.right > got.windowWidth)
      problems.push(`at ${width} px the last column ends at x ${last.right}, off the window`);
    if (width < 1280 && !(got.row.scrollWidth > got.row.clientWidth))
      problems.push(`at ${width} px the columns (${got.row.scrollWidth} px) fit the row (${got.row.clientWidth} px)`);
    await page.screenshot({ path: `${outDir}/miller-layout-${width}.png` });

    const after = await page.evaluate(scrollApart, 1);
    const moved = after.treeTops.map((t, i) => (i === 1 ? t > 0 : t !== 0));
    if (moved.some((ok, i) => (i === 1 ? !ok : ok)))
      problems.push(`scrolling the second column's tree left the trees at ${after.treeTops.join(", ")}`);
    if (after.pageX !== 0 || after.pageY !== 0) problems.push(`the page itself scrolled to ${after.pageX}, ${after.pageY}`);
    if (after.lastLeft < -1 || after.lastRight > got.windowWidth + 1)
      problems.push(`scrolled to its end, the row shows the last column at x ${after.lastLeft} to ${after.lastRight}`);
    if (width < 1280 && !(after.rowLeft > 0)) problems.push("the row does not scroll sideways");
    await page.screenshot({ path: `${outDir}/miller-layout-${width}-scrolled.png` });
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
