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

// Arguments that leave the browser no name to reach but 127.0.0.1's: every
// other host (the CDN, the avatar host) fails to resolve, so nothing leaves
// the machine. A script that refuses those requests this way rather than
// by routing them keeps the browser's cache, which routing turns off: a
// walk of many pages then loads the site's style sheets, scripts and fonts
// once, not once a page.
export const loopbackOnlyArgs = ["--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"];

export function launchChromium(extraArgs = []) {
  return chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: [...chromiumArgs, ...extraArgs],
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

// Keeps account, inside every page of `context`, of what htmx is doing,
// and answers what the page still waits for before a reader sees it as it
// stays when nothing more happens on its own. Added before any script of
// the page runs.
//
// Requests are counted from "htmx:beforeSend", not "htmx:beforeRequest":
// a request cancelled at beforeRequest (the preload extension takes its
// own out of htmx's hands that way, and swaps nothing) never sends and
// never ends. They are kept by their XMLHttpRequest, as htmx sends
// "htmx:afterRequest" once more from a parent when the swap removed the
// element that asked, and a set counts that end once.
//
// In the page, window.__mkHtmx holds `done` (requests ended), `failed` (the
// paths of those that failed or were answered with an error) and `waits`
// (how many polls each condition below held, for a wait that ran long to
// say what it waited on).
export async function watchHtmx(context) {
  await context.addInitScript(() => {
    const open = new Set();
    const asked = new WeakSet();
    const seen = { done: 0, failed: [], waits: {} };
    window.__mkHtmx = seen;
    document.addEventListener("htmx:beforeRequest", (ev) => asked.add(ev.target), true);
    document.addEventListener("htmx:beforeSend", (ev) => {
      if (ev.detail && ev.detail.xhr) open.add(ev.detail.xhr);
    }, true);
    document.addEventListener("htmx:afterRequest", (ev) => {
      const d = ev.detail;
      if (!d || !d.xhr || !open.delete(d.xhr)) return;
      ++seen.done;
      if (!d.successful) seen.failed.push(d.pathInfo ? d.pathInfo.requestPath : "?");
    }, true);
    // An element laid out (one not shown has no box, and no observer
    // reports it) with its box inside the window.
    const inWindow = (el) => {
      if (el.getClientRects().length === 0) return false;
      const b = el.getBoundingClientRect();
      return b.bottom >= 0 && b.top <= window.innerHeight && b.right >= 0 && b.left <= window.innerWidth;
    };
    // What the page still waits for, "" for nothing: the document's own
    // load; an htmx request open, or an element htmx marks as asking,
    // swapping or settling (the settle comes a little after the request
    // has ended); an element whose trigger fires by itself ("load", or
    // "intersect"/"revealed" while in the window) that has not asked yet,
    // which is what makes a page whose content comes after its load (the
    // column browser's first column) wait for it; an image still loading
    // (a lazy one out of the window never starts).
    const waitingOn = () => {
      if (document.readyState !== "complete") return "document";
      if (open.size > 0) return "request";
      const marked = document.querySelector(".htmx-request, .htmx-swapping, .htmx-settling");
      if (marked) return "marked " + [...marked.classList].filter((c) => c.startsWith("htmx-")).join(" ");
      for (const el of document.querySelectorAll("[hx-trigger]")) {
        if (asked.has(el)) continue;
        const trigger = el.getAttribute("hx-trigger");
        if (/(^|[\s,])load\b/.test(trigger)) return "load trigger";
        if (/(^|[\s,])(intersect|revealed)\b/.test(trigger) && inWindow(el)) return "intersect trigger";
      }
      if ([...document.images].some((img) => !img.complete && (img.loading !== "lazy" || inWindow(img)))) return "image";
      return "";
    };
    window.__mkHtmxWaitingOn = () => {
      const on = waitingOn();
      if (on) seen.waits[on] = (seen.waits[on] || 0) + 1;
      return on;
    };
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

// The page loaded and done with what htmx asked for (see watchHtmx): the
// document complete, two frames drawn where htmx runs (an element scrolled
// into view has reported its intersection, and a trigger on it has begun
// its request by then), and nothing left that the page waits for, polled
// at every frame. Returns window.__mkHtmx's `waits`.
//
// A page that runs no script (a repository file, served sandboxed) is not
// waited on for frames: Chromium blocks every callback of its own there,
// and an evaluation that waits on one takes the browser down with it.
//
// Decided by htmx's own events and the page's state, not by the network
// falling quiet ("networkidle"): that waits on every request the page
// begins, those it does not depend on too (the refused loads of the CDN,
// the preload extension's), and a page once seen busy for minutes on a
// loaded machine ran out of time there; and it is half a second without a
// request, which a busy machine reaches between the load and the request
// htmx makes once its observer fires.
export async function settled(page) {
  await page.waitForFunction(() => document.readyState === "complete");
  if (await page.evaluate(() => typeof window.htmx === "object"))
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await page.waitForFunction(() => typeof window.__mkHtmxWaitingOn !== "function" || window.__mkHtmxWaitingOn() === "",
                             null, { polling: "raf" });
  return page.evaluate(() => (window.__mkHtmx ? { ...window.__mkHtmx.waits } : {}));
}

// `err`'s message, with the requests `page` still had open when the wait
// ran out.
export function withOpenRequests(page, err) {
  const open = page.openRequests ? page.openRequests() : [];
  return open.length ? `${err.message} (requests still open: ${open.join(", ")})` : err.message;
}
