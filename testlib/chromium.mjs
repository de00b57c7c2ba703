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
