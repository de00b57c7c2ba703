// script_browser.mjs: drives headless Chromium through the site script's
// behaviours on the small pages of this folder, served by the calling test
// on 127.0.0.1. Prints "ok NAME" per passed scenario; exits non-zero on the
// first failure.
//
//   node public/test/script_browser.mjs http://127.0.0.1:PORT
import { launchChromium, runGuardMs, stepGuardMs } from "../../testlib/chromium.mjs";

const base = process.argv[2];
const CDN = "https://cdn.jsdelivr.net";
const MODULE_URL = CDN + "/npm/@arborium/arborium@2.18.2/dist/arborium.js";

// Every wait below has its own limit; this one bounds the whole run.
setTimeout(() => {
  console.error("FAIL: the browser run took too long");
  process.exit(3);
}, runGuardMs).unref();

// A stand-in for the highlighter module: a fixed list of highlights, and
// grammars that report fixed spans over the test page's text.
const FAKE_MODULE = `
export const HIGHLIGHTS = [
  { name: "comment", tag: "c" },
  { name: "keyword", tag: "k" },
  { name: "type", tag: "t" },
  { name: "type.builtin", tag: "", parentTag: "type" },
];
const grammars = {
  c: { parse: (text) => ({
    spans: [
      { start: 0, end: text.indexOf("*/") + 2, capture: "comment" },
      { start: text.indexOf("int"), end: text.indexOf("int") + 3, capture: "keyword" },
      { start: text.indexOf("x;"), end: text.indexOf("x;") + 1, capture: "type.builtin" },
      { start: 0, end: 1, capture: "mystery" },
      { start: 1, end: 2, capture: "mystery" },
    ],
    injections: [{ start: text.indexOf("return"), end: text.length, language: "inner" },
                 { start: 0, end: 2, language: "unknown" }],
  }) },
  inner: { parse: (text) => ({ spans: [{ start: 0, end: 6, capture: "function.call" }], injections: [] }) },
};
export async function loadGrammar(name) {
  if (!grammars[name]) throw new Error("no grammar " + name);
  return grammars[name];
}
`;

function check(cond, message) {
  if (!cond) throw new Error(message);
}

const browser = await launchChromium();

const problems = [];
let moduleRequests = 0;

async function newPage(options = {}) {
  const context = await browser.newContext({ timezoneId: "Europe/Berlin", locale: "en-GB", ...options });
  // Nothing leaves the machine: the highlighter's CDN gets the stand-in
  // module, every other outside request is blocked.
  await context.route((url) => !url.href.startsWith(base), async (route) => {
    if (route.request().url() === MODULE_URL) {
      moduleRequests++;
      await route.fulfill({ status: 200, contentType: "application/javascript",
                            headers: { "access-control-allow-origin": "*" }, body: FAKE_MODULE });
    } else {
      await route.abort();
    }
  });
  const page = await context.newPage();
  // A wait ends at its signal; the limit is only reached when the signal
  // never comes, and leaves a loaded machine plenty of room.
  page.setDefaultTimeout(stepGuardMs);
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    const where = msg.location() ? msg.location().url : "";
    if (where.startsWith(CDN) || msg.text().includes(CDN)) return;  // blocked outside requests
    problems.push(`console error on ${page.url()}: ${msg.text()} (${where})`);
  });
  page.on("pageerror", (err) => problems.push(`page error on ${page.url()}: ${err.message}`));
  return { context, page };
}

async function scenario(name, fn) {
  const before = problems.length;
  const started = Date.now();
  const { context, page } = await newPage();
  try {
    await fn(page);
    check(problems.length === before, problems.slice(before).join("; "));
    console.log("ok " + name);
    console.error(`${name}: ${Date.now() - started} ms`);
  } catch (err) {
    console.log(`FAIL ${name}: ${err.message}`);
    await browser.close();
    process.exit(1);
  } finally {
    await context.close();
  }
}

const loaded = (page) => page.waitForFunction(() => document.readyState === "complete");

// Records each navigation the page starts (a link, a form, a new location)
// the moment it starts: the Navigation API reports them synchronously, so
// a check that none started needs no waiting. Key presses and clicks are
// handled in the page before a later evaluation runs there.
const watchNavigations = (page) => page.evaluate(() => {
  window.navigationsStarted = [];
  navigation.addEventListener("navigate", (e) => window.navigationsStarted.push(e.destination.url));
});
const navigationsStarted = (page) => page.evaluate(() =>
  window.navigationsStarted ? window.navigationsStarted.join(" ") : "another page, " + location.href);

// Makes `page` begin a request for `url` now (a module import, or a
// beacon), and resolves once it has been seen here. The browser hands the
// page's requests over in the order the page begins them, so every request
// the page began before (while it loaded) has been seen too: a check that
// one never came is decided by this request, not by a quiet spell on the
// network.
async function requestAfterLoad(page, kind, url) {
  const seen = page.waitForRequest(url);
  if (kind === "import") {
    // The route refuses it; the import fails once the route has answered.
    await page.evaluate((u) => import(u).then(() => "loaded", () => "refused"), url);
  } else {
    check(await page.evaluate((u) => navigator.sendBeacon(u), url), "the beacon was not queued");
  }
  await seen;
}

// The highlighter logs "highlights" after it has applied every range.
const highlighted = (page) => page.waitForEvent("console", (msg) => msg.text().startsWith("highlights"));

await scenario("shortcut", async (page) => {
  await page.goto(base + "/t/shortcut.html");
  await loaded(page);
  await watchNavigations(page);
  // Typing "t" into a field is typing, not a shortcut.
  for (const field of ["#typing", "#area"]) {
    await page.click(field);
    await page.keyboard.press("t");
    check(await navigationsStarted(page) === "", `typing t in ${field} navigated to ` + await navigationsStarted(page));
  }
  check(await page.inputValue("#typing") === "t", "the field did not get the t");
  // Other keys, and a capital T, do nothing.
  await page.click("#text");
  await page.keyboard.press("Shift+T");
  await page.keyboard.press("x");
  check(await navigationsStarted(page) === "", "T or x navigated to " + await navigationsStarted(page));
  await Promise.all([page.waitForURL(base + "/folder/myrepo/filesearch/-/"), page.keyboard.press("t")]);
});

await scenario("shortcut-with-revision", async (page) => {
  await page.goto(base + "/t/shortcut-rev.html");
  await loaded(page);
  await Promise.all([page.waitForURL(base + "/myrepo/filesearch/main/"), page.keyboard.press("t")]);
});

// The revision is one segment: a branch's "/" is encoded, the repository's
// folder is not.
await scenario("shortcut-branch-with-slash", async (page) => {
  await page.goto(base + "/t/shortcut-slash.html");
  await loaded(page);
  await Promise.all([page.waitForURL(base + "/folder/myrepo/filesearch/feat%2Fx/"), page.keyboard.press("t")]);
});

await scenario("shortcut-outside-repository", async (page) => {
  await page.goto(base + "/t/no-repo.html");
  await loaded(page);
  await watchNavigations(page);
  await page.keyboard.press("t");
  check(await navigationsStarted(page) === "", "navigated to " + await navigationsStarted(page));
});

await scenario("sortableint", async (page) => {
  await page.goto(base + "/t/sort.html");
  await loaded(page);
  const names = await page.$$eval("#ints tbody tr", (rows) => rows.map((r) => r.cells[0].textContent));
  check(JSON.stringify(names) === JSON.stringify(["two", "seven", "seven-b", "ten", "big", "none", "empty"]),
        "int order " + JSON.stringify(names));
  const texts = await page.$$eval("#texts tbody tr", (rows) => rows.map((r) => r.cells[0].textContent));
  check(JSON.stringify(texts) === JSON.stringify(["cherry", "banana", "apple"]), "text order " + JSON.stringify(texts));
});

await scenario("timezone", async (page) => {
  const seen = [];
  page.on("request", (req) => {
    if (req.url() === base + "/fragment") seen.push(req.headers());
  });
  await page.goto(base + "/t/tz.html");
  await loaded(page);
  // December in Berlin is an hour east of UTC.
  check(await page.inputValue("input.nsa-input-tzoffset") === "+01:00",
        "offset field " + await page.inputValue("input.nsa-input-tzoffset"));
  check(await page.inputValue("input.nsa-input-timezone") === "Europe/Berlin",
        "zone field " + await page.inputValue("input.nsa-input-timezone"));
  check(await page.evaluate(() => typeof window.htmx === "object"), "htmx did not load (integrity?)");
  await page.click("#load");
  await page.waitForFunction(() => document.querySelector("#out").textContent.includes("/fragment"));
  check(seen.length === 1, "htmx requests seen: " + seen.length);
  check(seen[0]["x-timezone-offset"] === "+01:00", "X-Timezone-Offset " + seen[0]["x-timezone-offset"]);
  check(seen[0]["x-timezone-id"] === "Europe/Berlin", "X-Timezone-Id " + seen[0]["x-timezone-id"]);
});

await scenario("timezone-west", async (page) => {
  await page.context().close();
  const { context, page: p } = await newPage({ timezoneId: "America/St_Johns" });
  try {
    await p.goto(base + "/t/tz.html");
    await loaded(p);
    check(await p.inputValue("input.nsa-input-tzoffset") === "-03:30", "offset " + await p.inputValue("input.nsa-input-tzoffset"));
    check(await p.inputValue("input.nsa-input-timezone") === "America/St_Johns", "zone");
  } finally {
    await context.close();
  }
});

await scenario("confirm", async (page) => {
  await page.goto(base + "/t/confirm.html");
  await loaded(page);
  await watchNavigations(page);
  const asking = page.waitForEvent("dialog");
  // The click ends once the page has handled it, and the page is held in
  // the dialog until it is dismissed.
  const clicked = page.click("#revoke");
  const dialog = await asking;
  check(dialog.type() + ":" + dialog.message() === "confirm:Are you sure?", "dialog " + dialog.type() + ":" + dialog.message());
  await dialog.dismiss();
  await clicked;
  check(await navigationsStarted(page) === "", "cancelled form submitted: " + await navigationsStarted(page));

  page.once("dialog", (d) => d.accept());
  await Promise.all([page.waitForURL(base + "/revoked"), page.click("#revoke")]);
  check((await page.textContent("body")).includes("POST /revoked"), "not posted");

  // A form without the class submits without asking.
  await page.goto(base + "/t/confirm.html");
  await loaded(page);
  let asked = false;
  page.once("dialog", (d) => { asked = true; d.dismiss(); });
  await Promise.all([page.waitForURL(base + "/plain-post"), page.click("#plain")]);
  check(!asked, "a plain form asked");
});

await scenario("search-match", async (page) => {
  await page.goto(base + "/t/search.html");
  await loaded(page);
  const texts = await page.evaluate(() =>
    Array.from(CSS.highlights.get("match") || []).map((r) => r.startContainer.data.slice(r.startOffset, r.endOffset)));
  check(JSON.stringify(texts) === JSON.stringify(["main", "mai"]), "match ranges " + JSON.stringify(texts));
});

const rangesOf = (page) => page.evaluate(() => {
  const out = {};
  for (const [name, hl] of CSS.highlights) {
    out[name] = Array.from(hl).map((r) => r.startContainer.data.slice(r.startOffset, r.endOffset));
  }
  return out;
});

await scenario("highlight-blob", async (page) => {
  const warnings = [];
  page.on("console", (msg) => { if (msg.type() === "warning") warnings.push(msg.text()); });
  const before = moduleRequests;
  const done = highlighted(page);
  await page.goto(base + "/t/blob.html");
  await loaded(page);
  await done;
  const got = await rangesOf(page);
  const want = { c: ["/* one", "two", "three */"], k: ["int"], t: ["x"], f: ["return"] };
  for (const [tag, ranges] of Object.entries(want)) {
    check(JSON.stringify(got[tag]) === JSON.stringify(ranges), `highlight ${tag}: ${JSON.stringify(got[tag])}`);
  }
  check(moduleRequests === before + 1, "module requests " + (moduleRequests - before));
  check(warnings.filter((w) => w.includes("mystery")).length === 1, "warnings " + JSON.stringify(warnings));
});

await scenario("highlight-blob-too-large", async (page) => {
  const before = moduleRequests;
  await page.goto(base + "/t/blob-large.html");
  await loaded(page);
  // The module would be asked for while the page's script runs, before the
  // load: an import the page begins now reaches the route after it.
  await requestAfterLoad(page, "import", CDN + "/npm/after-load.js");
  check(moduleRequests === before, "the module was loaded for a large file");
  check(await page.evaluate(() => CSS.highlights.size) === 0, "a large file was highlighted");
});

await scenario("highlight-blame", async (page) => {
  const done = highlighted(page);
  await page.goto(base + "/t/blame.html");
  await loaded(page);
  await done;
  const got = await rangesOf(page);
  check(JSON.stringify(got.c) === JSON.stringify(["/* one", "two", "three */"]), "blame c " + JSON.stringify(got.c));
  check(JSON.stringify(got.f) === JSON.stringify(["return"]), "blame f " + JSON.stringify(got.f));
});

await scenario("analytics-path", async (page) => {
  const counted = [];
  const afterLoad = "https://example.goatcounter.com/after-load";
  page.on("request", (req) => {
    if (req.url().includes("goatcounter.com") && req.url() !== afterLoad) counted.push(req.url());
  });
  await page.goto(base + "/t/no-repo.html?x=1");
  await loaded(page);
  const path = await page.evaluate(() => window.goatcounter && window.goatcounter.path);
  check(path === new URL(base).host + "/t/no-repo.html", "goatcounter path " + path);
  // The counter loaded after the site script, kept its path, and counts
  // nothing from a local address.
  check(await page.evaluate(() => typeof window.goatcounter.count) === "function", "counter not loaded");
  // The count would go out while the page loads, before a beacon begun now.
  await requestAfterLoad(page, "beacon", afterLoad);
  check(counted.length === 0, "counted from 127.0.0.1: " + counted.join());
});

await scenario("analytics-count", async (page) => {
  // The same page under a public host name: one count, for host and path.
  const counted = [];
  page.on("request", (req) => { if (req.url().startsWith("https://example.goatcounter.com/count?")) counted.push(req.url()); });
  await page.route("http://kevra.test/**", async (route) => {
    const url = new URL(route.request().url());
    const res = await route.fetch({ url: base + url.pathname + url.search });
    await route.fulfill({ response: res });
  });
  // The counting service answers, as it would.
  await page.route("https://example.goatcounter.com/**", (route) => route.fulfill({ status: 200, body: "" }));
  const counting = page.waitForRequest((req) => req.url().startsWith("https://example.goatcounter.com/count?"));
  await page.goto("http://kevra.test/t/no-repo.html?x=1");
  await loaded(page);
  await page.waitForFunction(() => typeof window.goatcounter.count === "function");
  await counting;
  // A second count would have gone out before a beacon begun now.
  await requestAfterLoad(page, "beacon", "https://example.goatcounter.com/after-load");
  check(counted.length === 1, "counts: " + counted.length);
  const q = new URL(counted[0]).searchParams;
  check(q.get("p") === "kevra.test/t/no-repo.html", "counted path " + q.get("p"));
  check(q.get("t") === "no repository", "counted title " + q.get("t"));
  check(q.get("b") === "1", "an automated browser is not marked");
});

await scenario("style-sheet", async (page) => {
  await page.goto(base + "/t/style.html");
  await loaded(page);
  const style = (sel, prop, pseudo) =>
    page.evaluate(([s, p, ps]) => getComputedStyle(document.querySelector(s), ps || null)[p], [sel, prop, pseudo]);
  check(await style("body", "backgroundColor") === "rgb(247, 249, 250)", "body background " + await style("body", "backgroundColor"));
  check(await style("body", "display") === "flex", "body is not a flex column");
  check((await style("#site", "maskImage", "::before")).includes("/icons/stone.svg"), "site icon");
  // The repository icon follows the body's data attributes.
  const icon = async (mirror, visibility) => {
    await page.evaluate(([m, v]) => {
      document.body.dataset.repoMirror = m;
      document.body.dataset.repoVisibility = v;
    }, [mirror, visibility]);
    return style("#repo", "maskImage", "::before");
  };
  for (const [mirror, visibility, want] of [["true", "private", "flip-horizontal-2"], ["true", "public", "flip-horizontal-2"],
                                            ["true", "unlisted", "flip-horizontal-2"], ["false", "private", "book-lock"],
                                            ["false", "unlisted", "book-dashed"], ["false", "public", "/book.svg"]]) {
    const got = await icon(mirror, visibility);
    check(got.includes(want), `repository icon for mirror=${mirror} ${visibility}: ${got}`);
  }
  check(await style("#h3", "color") === "rgb(0, 136, 0)" && await style("#h3", "fontWeight") === "400", "3 hours");
  check(await style("#m3", "color") === "rgb(0, 136, 0)" && await style("#m3", "fontWeight") === "700", "3 minutes");
  check(await style("#now", "fontWeight") === "700", "now");
  check(await style("#y2", "color") === "rgb(187, 187, 187)", "2 years " + await style("#y2", "color"));
  check(await style("#y2", "whiteSpace") === "nowrap", "idle times wrap");
  check(await style("#head", "backgroundColor") === "rgb(233, 105, 95)", "head tag " + await style("#head", "backgroundColor"));
  check(await style("#branch", "backgroundColor") === "rgb(0, 169, 28)", "branch tag " + await style("#branch", "backgroundColor"));
  check(await style("#tag", "color") === "rgb(217, 232, 246)", "tag tag " + await style("#tag", "color"));
  check(await style("#grid", "display") === "grid", "grid table");
  check((await style("#grid", "gridTemplateColumns")).split(" ").length === 4, "log columns " + await style("#grid", "gridTemplateColumns"));
});

await browser.close();
console.log("done");
