// link_crawl.mjs: follows every address a running server writes into its
// pages, from the given starting paths, and reports what each answered.
//
//   node pages/test/link_crawl.mjs http://127.0.0.1:PORT COOKIE MAX SKIP_RE /start ...
//
//   link STATUS HOPS PATH FROM      one line per address reached (HOPS: the
//                                   redirects followed to the answer); PATH
//                                   is "hx:" and the path for an hx-get
//                                   address, asked for as htmx asks
//   limit                           MAX addresses were reached first
//   done
//
// Addresses are read from href, src, data, hx-get and the action of forms
// that are not posted, in every text/html answer; those of other origins
// are left alone, as are the ones SKIP_RE matches (the test's own list:
// sign-out would end the session). COOKIE ("-" for none) is sent as
// "SessionID".
import { runGuardMs } from "../../testlib/chromium.mjs";

const [base, cookie, maxText, skipText, ...starts] = process.argv.slice(2);
const max = Number(maxText);
const skip = new RegExp(skipText);
const origin = new URL(base).origin;
const headers = cookie === "-" ? {} : { cookie: `SessionID=${cookie}` };

setTimeout(() => {
  console.error("FAIL: the crawl took too long");
  process.exit(3);
}, runGuardMs).unref();

const named = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", nbsp: "\u00a0" };
function unescapeHtml(text) {
  return text.replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (all, e) => {
    if (e[0] === "#") return String.fromCodePoint(e[1] === "x" || e[1] === "X" ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10));
    return named[e.toLowerCase()] ?? all;
  });
}

// The addresses of one page's tags.
function addresses(html) {
  const out = [];
  const tag = /<([a-zA-Z][\w-]*)((?:\s+[^\s=>\/]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+))?)*)\s*\/?>/g;
  const attr = /([^\s=>\/]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))?/g;
  for (const m of html.matchAll(tag)) {
    const name = m[1].toLowerCase();
    const attrs = {};
    for (const a of m[2].matchAll(attr)) attrs[a[1].toLowerCase()] = unescapeHtml(a[2] ?? a[3] ?? a[4] ?? "");
    if (name === "form" && (attrs.method || "get").toLowerCase() !== "get") continue;
    for (const key of ["href", "src", "data", "action"])
      if (key in attrs && attrs[key] !== "") out.push({ address: attrs[key], hx: false });
    if (attrs["hx-get"]) out.push({ address: attrs["hx-get"], hx: true });
  }
  return out;
}

const seen = new Set();
const queue = [];
function add(address, from, hx = false) {
  let url;
  try {
    url = new URL(address, from);
  } catch {
    console.log(`link 0 0 ${JSON.stringify(address)} ${new URL(from).pathname}`);
    return;
  }
  if (url.origin !== origin) return;
  url.hash = "";
  const path = url.pathname + url.search;
  const key = (hx ? "hx:" : "") + path;
  if (skip.test(path) || seen.has(key)) return;
  seen.add(key);
  // A fragment's addresses are resolved as the browser resolves them:
  // against the page it was put into.
  queue.push({ path, hx, doc: from, from: new URL(from).pathname + new URL(from).search });
}

async function visit({ path, hx, doc, from }) {
  let url = origin + path;
  let hops = 0;
  let r;
  // A bound on redirects: every path reaches its answer in one.
  for (;;) {
    r = await fetch(url, { headers: hx ? { ...headers, "hx-request": "true" } : headers, redirect: "manual" });
    const location = r.headers.get("location");
    if (r.status < 300 || r.status > 399 || !location || hops === 5) break;
    await r.arrayBuffer();
    url = new URL(location, url).href;
    ++hops;
    if (new URL(url).origin !== origin) break;
  }
  console.log(`link ${r.status} ${hops} ${hx ? "hx:" : ""}${path} ${from}`);
  if ((r.headers.get("content-type") || "").startsWith("text/html") && new URL(url).origin === origin) {
    const html = await r.text();
    for (const a of addresses(html)) add(a.address, hx ? doc : url, a.hx);
  } else {
    await r.arrayBuffer();
  }
}

for (const s of starts) add(s, base + "/");
let visited = 0;
// Four at once: enough to keep a two-core runner busy without crowding it.
while (queue.length) {
  if (visited >= max) {
    console.log("limit");
    break;
  }
  const batch = queue.splice(0, Math.min(4, max - visited));
  visited += batch.length;
  await Promise.all(batch.map(visit));
}
console.log("done");
