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
  const page = await context.newPage();
  page.setDefaultTimeout(stepGuardMs);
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
