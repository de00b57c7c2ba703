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

// An address's answer, after at most five redirects, with its page's text
// when it is an HTML page of this origin.
async function fetchAnswer({ path, hx }) {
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
  let html = null;
  if ((r.headers.get("content-type") || "").startsWith("text/html") && new URL(url).origin === origin) {
    html = await r.text();
  } else {
    await r.arrayBuffer();
  }
  return { status: r.status, hops, url, html };
}

// Reports an address and queues the addresses of its page.
function visited({ path, hx, doc, from }, { status, hops, url, html }) {
  console.log(`link ${status} ${hops} ${hx ? "hx:" : ""}${path} ${from}`);
  if (html !== null) for (const a of addresses(html)) add(a.address, hx ? doc : url, a.hx);
}

for (const s of starts) add(s, base + "/");
// Four requests at once: enough to keep a two-core runner busy without
// crowding it. A request starts as soon as another ends, on any of the
// next addresses in the queue, so that a slow page holds up none of them;
// the answers are taken in the order of the queue, so that the report, the
// queue and the page named as an address's referrer are the same on every
// run.
const open = 4;
const ahead = 64;
let running = 0;
const waiting = [];
// A request that ends hands its place straight to the next one waiting.
async function limited(entry) {
  if (running === open) await new Promise((go) => waiting.push(go));
  else ++running;
  try {
    return await fetchAnswer(entry);
  } finally {
    if (waiting.length) waiting.shift()();
    else --running;
  }
}
const answers = new Map();
let started = 0;
let taken = 0;
while (taken < queue.length) {
  if (taken >= max) {
    console.log("limit");
    break;
  }
  for (; started < queue.length && started < taken + ahead && started < max; ++started) {
    const answer = limited(queue[started]);
    // Awaited in its turn below; a failure before then must not end the
    // run as a rejection nobody handles.
    answer.catch(() => {});
    answers.set(started, answer);
  }
  const answer = await answers.get(taken);
  answers.delete(taken);
  visited(queue[taken], answer);
  ++taken;
}
console.log("done");
