// chromium.mjs: headless Chromium as every browser test starts it: the
// system's /usr/bin/chromium, no sandbox (tests run as root), nothing that
// reaches the network on its own.
//
//   import { launchChromium } from "../../testlib/chromium.mjs";
//   const browser = await launchChromium();
import { chromium } from "playwright-core";

export const chromiumArgs = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--disable-background-networking", "--disable-component-update", "--disable-sync"];

// Bounds against a hang only, never a measure of speed: a page under the
// sanitizers on two busy cores has taken more than a minute to load.
export const stepGuardMs = 180000;
export const runGuardMs = 900000;

export function launchChromium() {
  return chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: chromiumArgs,
                           timeout: stepGuardMs });
}

// A new context whose requests reach only `base` (the rest, the CDN among
// them, is refused: nothing leaves the machine), and its page, which adds
// to `problems` every console error and page error but those refusals and
// the frame's empty icon ("data:,", outside the security policy's
// img-src). The page waits at most stepGuardMs for anything.
//
//   const { context, page } = await openWatchedPage(browser, base, problems);
export async function openWatchedPage(browser, base, problems, contextOptions = {}) {
  const context = await browser.newContext(contextOptions);
  await context.route((url) => !url.href.startsWith(base), (route) => route.abort());
  await watchHtmx(context);
  const page = await context.newPage();
  page.setDefaultTimeout(stepGuardMs);
  watchRequests(page);
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    const where = msg.location() ? msg.location().url : "";
    if (where && !where.startsWith(base)) return;
    if (/https:\/\/(cdn\.jsdelivr\.net|www\.gravatar\.com)\//.test(msg.text())) return;
    if (msg.text().startsWith("Loading the image 'data:,' violates")) return;
    problems.push(`console error: ${msg.text()} (${where})`);
  });
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  return { context, page };
}

// Counts, inside every page of `context`, the htmx requests begun and not
// yet ended, by their XMLHttpRequest: htmx fires htmx:afterRequest once
// more on a parent when the element that asked has been swapped out, and
// a set counts that end once. Added before any script of the page runs.
export async function watchHtmx(context) {
  await context.addInitScript(() => {
    const open = new Set();
    // The preload extension's own requests are taken out of htmx's hands
    // (their htmx:afterRequest never comes) and swap nothing: left out.
    const begin = (ev) => {
      const d = ev.detail;
      if (!d || !d.xhr) return;
      if (d.requestConfig && d.requestConfig.headers && d.requestConfig.headers["HX-Preloaded"] === "true") return;
      open.add(d.xhr);
    };
    const end = (ev) => { if (ev.detail && ev.detail.xhr) open.delete(ev.detail.xhr); };
    document.addEventListener("htmx:beforeRequest", begin, true);
    document.addEventListener("htmx:afterRequest", end, true);
    // Idle: no request open, nothing htmx marks as asking, swapping or
    // settling (the settle comes a little after the request has ended).
    window.__mkHtmxIdle = () =>
      open.size === 0 && !document.querySelector(".htmx-request, .htmx-swapping, .htmx-settling");
  });
}

// Keeps on `page` the requests it has begun and not yet ended, so that a
// wait that runs out can name what the page was still waiting for.
export function watchRequests(page) {
  const open = new Map();
  page.on("request", (r) => open.set(r, `${r.resourceType()} ${r.url()}`));
  page.on("requestfinished", (r) => open.delete(r));
  page.on("requestfailed", (r) => open.delete(r));
  page.openRequests = () => [...open.values()];
}

// The page loaded and done with what htmx asked for: the document
// complete, two frames drawn (an element scrolled into view has reported
// its intersection, and a trigger on it has begun its request by then),
// and no htmx request, swap or settle left. Decided by htmx's own events,
// not by the network falling quiet ("networkidle"): that waits on every
// request the page begins, those it does not depend on too (the refused
// loads of the CDN, the preload extension's), and a page once seen busy
// for minutes on a loaded machine ran out of time there.
export async function settled(page) {
  await page.waitForFunction(() => document.readyState === "complete");
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await page.waitForFunction(() => typeof window.__mkHtmxIdle !== "function" || window.__mkHtmxIdle());
}

// `err`'s message, with the requests `page` still had open when the wait
// ran out.
export function withOpenRequests(page, err) {
  const open = page.openRequests ? page.openRequests() : [];
  return open.length ? `${err.message} (requests still open: ${open.join(", ")})` : err.message;
}
