// commit_browser.mjs: commit pages of a running server in headless Chromium,
// switched between their two layouts as a visitor does.
//
//   node pages/test/commit_browser.mjs http://127.0.0.1:PORT /r/commit/ID ...
//
// For each page, in a browser with no cookie: the first visit shows the
// unified layout and sets the cookie; the tool bar's "split" link shows the
// split layout and the cookie keeps it for a visit without a query; the
// "unified" link brings the unified layout back the same way. On every
// visit each link of the changed-files list must name a section of the
// page. Prints "LAYOUT PATH" after each checked visit ("unified", "split",
// "split-kept", "unified-back", "unified-kept"). No page may log a console
// or page error, other than the refused loads from outside the server (the
// CDN, the avatar service) and the frame's empty icon. Exits non-zero on
// any failure.
import { launchChromium, openWatchedPage, runGuardMs, settled, withOpenRequests } from "../../testlib/chromium.mjs";

const [base, ...paths] = process.argv.slice(2);

// A bound on the whole run against a hang, never a measure of speed.
setTimeout(() => {
  console.error("FAIL: the browser run took too long");
  process.exit(3);
}, runGuardMs).unref();

const browser = await launchChromium();
let failed = false;

// What the page shows: its layout by the class of its diff tables, the
// layout item the tool bar marks as current, and the changed-files links
// that reach no section.
const look = (page) => page.evaluate(() => {
  const unified = document.querySelectorAll("table.unified-diffs").length;
  const split = document.querySelectorAll("table.split-diffs").length;
  const current = [...document.querySelectorAll("a.usa-nav-link.usa-current")].map((a) => a.textContent);
  const links = [...document.querySelectorAll("#m-changedfiles a[href^='#diff-']")];
  const missing = links.filter((a) => !document.getElementById(a.getAttribute("href").slice(1)))
    .map((a) => a.getAttribute("href"));
  return { unified, split, current, links: links.length, missing };
});

async function cookie(context) {
  const found = (await context.cookies(base)).find((c) => c.name === "diffstyle");
  return found ? found.value : "";
}

for (const path of paths) {
  const problems = [];
  const { context, page } = await openWatchedPage(browser, base, problems, { viewport: { width: 1200, height: 700 } });

  // One visit: how it was reached, then the layout it must show.
  async function visit(name, want, reach) {
    const response = await reach();
    if (response && response.status() !== 200) problems.push(`${name}: status ${response.status()}`);
    await settled(page);
    const seen = await look(page);
    const other = want === "unified" ? "split" : "unified";
    if (seen[want] === 0 && seen.links > 0) problems.push(`${name}: no ${want} table`);
    if (seen[other] !== 0) problems.push(`${name}: ${seen[other]} ${other} tables`);
    if (seen.current.join(",") !== want) problems.push(`${name}: current items ${seen.current.join(",")}`);
    if (seen.missing.length) problems.push(`${name}: links without a section: ${seen.missing.join(" ")}`);
    const kept = await cookie(context);
    if (kept !== want) problems.push(`${name}: cookie "${kept}"`);
    console.log(`${name} ${path}`);
  }
  const navLink = (label) => page.locator("a.usa-nav-link", { hasText: new RegExp(`^${label}$`) });

  try {
    await visit("unified", "unified", () => page.goto(base + path, { waitUntil: "load" }));
    await visit("split", "split", async () => {
      const [response] = await Promise.all([page.waitForNavigation(), navLink("split").click()]);
      return response;
    });
    await visit("split-kept", "split", () => page.goto(base + path, { waitUntil: "load" }));
    await visit("unified-back", "unified", async () => {
      const [response] = await Promise.all([page.waitForNavigation(), navLink("unified").click()]);
      return response;
    });
    await visit("unified-kept", "unified", () => page.goto(base + path, { waitUntil: "load" }));
  } catch (err) {
    problems.push(withOpenRequests(page, err));
  }
  await context.close();
  if (problems.length) {
    console.log(`FAIL ${path}: ${problems.join("; ")}`);
    failed = true;
  }
}

await browser.close();
process.exit(failed ? 1 : 0);
