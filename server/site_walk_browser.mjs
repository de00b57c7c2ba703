// site_walk_browser.mjs: renders pages of a running server in headless
// Chromium at one window size, keeps a screenshot of each, and prints what
// the layout measures, one fact a line, for the site walk to judge:
//
//   node server/site_walk_browser.mjs http://127.0.0.1:PORT OUTDIR COOKIE WxH WIDTHS NAME=PATH ...
//
//   fact NAME@WIDTH KEY VALUE      a measure (numbers in CSS pixels)
//   console NAME@WIDTH TEXT        a console or page error
//   rule INDEX WIDTHS TEXT         a rule of the site's style sheet (once)
//   rules NAME@WIDTH INDEX,...     the rules that met an element of the page
//   done                           every page was visited
//
// A PATH may go on with steps taken once it has settled, each after " | ":
// "click SELECTOR", "fill SELECTOR TEXT", "submit SELECTOR" (Enter in that
// field, and the page the form leads to), "wait SELECTOR" (until one is
// there). The page is measured where the steps leave it.
//
// The style sheet's rules are listed one for each selector of a list, a
// nested rule as its parent's selector and its own ("#page-log { &
// .as-grid-table }"), each with the WIDTHS (of the comma-separated list
// given) at which its @media conditions hold, "-" for none. A rule meets a
// page when an element matches its selector stripped of the states a walk
// does not make (under the pointer, focused, visited, targeted) and of
// pseudo-elements, which belong to the elements they hang on.
//
// To OUTDIR/walk-WIDTH.log, a line a page as it ends: what each step took,
// and what the wait for the page to settle waited on, for a walk that ran
// long (or was stopped) to be read.
//
// COOKIE ("-" for none) is the "SessionID" value sent with names that start
// with "signed-". Requests to other origins (the CDN, the avatar host) are
// refused here, so nothing leaves the machine; their console reports are
// left out, and every avatar is an image that failed to load.
import { appendFileSync } from "node:fs";
import { launchChromium, loopbackOnlyArgs, runGuardMs, settled, stepGuardMs, watchHtmx } from "../testlib/chromium.mjs";

const [base, outDir, cookie, sizeText, widthsText, ...pages] = process.argv.slice(2);
const CDN = "https://cdn.jsdelivr.net";
const [width, height] = sizeText.split("x").map(Number);

setTimeout(() => {
  console.error("FAIL: the browser run took too long");
  process.exit(3);
}, runGuardMs).unref();

// The measures, taken inside the page. Every box is the element's border
// box relative to the viewport's left edge, rounded to a pixel.
function measure() {
  const out = {};
  const box = (el) => el.getBoundingClientRect();
  const visible = (el) => {
    const b = box(el);
    const s = getComputedStyle(el);
    // Moved out of the page to the left (the design system's way of hiding
    // breadcrumbs on a phone) counts as hidden.
    return b.width > 0 && b.height > 0 && b.right > 0 && s.visibility !== "hidden" && s.display !== "none";
  };
  const pastWindow = (el) => box(el).right > window.innerWidth + 1 || box(el).left < -1;
  out.overflow_x = document.documentElement.scrollWidth - window.innerWidth;
  out.page_width = document.documentElement.scrollWidth;
  out.htmx_requests = window.__mkHtmx.done;
  out.htmx_failed = window.__mkHtmx.failed.length;

  const logo = document.querySelector("body > header .usa-logo");
  if (logo) out.logo_left = Math.round(box(logo).left);
  // The first thing the page's own part shows.
  const first = document.querySelector("body > div :is(h1, h2, .usa-breadcrumb, table, form, p)");
  if (first) out.content_left = Math.round(box(first).left);

  const trail = document.querySelector(".usa-breadcrumb");
  if (trail) {
    const crumbs = [...trail.querySelectorAll("a")];
    out.crumb_links = crumbs.length;
    out.crumb_links_visible = crumbs.filter(visible).length;
    out.crumb_left = Math.round(box(trail).left);
  }

  // The repository tab bar: the list that links the log.
  const tabs = [...document.querySelectorAll("ul.usa-nav__primary")]
    .find((ul) => [...ul.querySelectorAll("a")].some((a) => a.textContent.trim() === "log"));
  if (tabs) {
    const links = [...tabs.querySelectorAll("a")];
    const shown = links.filter(visible);
    out.tabs = links.length;
    out.tabs_visible = shown.length;
    out.tab_rows = new Set(shown.map((a) => Math.round(box(a).top))).size;
    out.tab_min_height = Math.round(Math.min(...shown.map((a) => box(a).height)));
    let overlaps = 0;
    for (let i = 0; i < shown.length; i++)
      for (let j = i + 1; j < shown.length; j++) {
        const a = box(shown[i]), b = box(shown[j]);
        if (a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1) ++overlaps;
      }
    out.tab_overlaps = overlaps;
    // A tab out of the window is usable only inside a bar that scrolls.
    const bar = tabs.closest("nav") || tabs;
    const barScrolls = ["auto", "scroll"].includes(getComputedStyle(tabs).overflowX) ||
                       ["auto", "scroll"].includes(getComputedStyle(bar).overflowX);
    out.tabs_out_of_reach = shown.filter((a) => box(a).right > window.innerWidth + 1 && !barScrolls).length;
  }

  // The links on the repository's band ("login", "new", "settings",
  // "logout"): their colour and the colour they stand on, the first
  // background that is not transparent from the link outwards.
  const band = document.querySelector("body > header.usa-header--basic");
  if (band) {
    const links = [...band.querySelectorAll("nav a")].filter(visible);
    out.band_links = links.length;
    links.forEach((a, i) => {
      let under = a;
      while (under && getComputedStyle(under).backgroundColor.match(/^rgba\(.*, 0\)$|^transparent$/))
        under = under.parentElement;
      out[`band_link_${i}`] = a.textContent.trim();
      out[`band_link_${i}_color`] = getComputedStyle(a).color;
      out[`band_link_${i}_background`] = under ? getComputedStyle(under).backgroundColor : "rgb(255, 255, 255)";
    });
  }

  // Avatars: every one failed to load here (their host is refused). Each
  // keeps a small box of its own beside the name, and its alternative text
  // is not painted over the page.
  const avatars = [...document.querySelectorAll('img[src^="https://www.gravatar.com/avatar/"]')].filter(visible);
  if (avatars.length) {
    out.avatars = avatars.length;
    out.avatars_broken = avatars.filter((img) => img.complete && img.naturalWidth === 0).length;
    out.avatar_max_side = Math.round(Math.max(...avatars.map((img) => Math.max(box(img).width, box(img).height))));
    // The name's first piece on the avatar's line starts after it (a name
    // that wraps may go on below).
    out.avatars_over_text = avatars.filter((img) => {
      const next = img.nextElementSibling;
      const start = next && visible(next) ? next.getClientRects()[0] : null;
      const a = box(img);
      return start && start.left < a.right - 1 && start.top < a.bottom - 1 && start.bottom > a.top + 1;
    }).length;
    out.avatars_painting_text = avatars.filter((img) => {
      const s = getComputedStyle(img);
      const alpha = s.color.startsWith("rgba(") ? parseFloat(s.color.split(",")[3]) : 1;
      return alpha > 0 && parseFloat(s.fontSize) > 0;
    }).length;
  }

  // The page's main table: its rows, and its narrowest text column.
  const table = document.querySelector("body > div table");
  if (table) {
    const t = box(table);
    out.table_left = Math.round(t.left);
    out.table_width = Math.round(t.width);
    const rows = [...table.querySelectorAll("tbody tr")].filter(visible);
    if (rows.length) {
      const heights = rows.slice(0, 50).map((r) => box(r).height).sort((a, b) => a - b);
      out.row_height = Math.round(heights[Math.floor(heights.length / 2)]);
      out.rows_on_screen = rows.filter((r) => box(r).top >= 0 && box(r).bottom <= window.innerHeight).length;
    }
    // Cells whose text is cut short: cut without an ellipsis (the reader
    // cannot tell), or ellipsised to fewer than about eight characters.
    let squeezed = 0;
    let narrowest = Infinity;
    for (const cell of table.querySelectorAll("td")) {
      if (!visible(cell) || cell.textContent.trim().length < 4) continue;
      const w = cell.clientWidth;
      if (cell.scrollWidth > w + 1) {
        narrowest = Math.min(narrowest, w);
        if (w < 64 || getComputedStyle(cell).textOverflow !== "ellipsis") ++squeezed;
      }
    }
    out.cells_squeezed = squeezed;
    if (narrowest !== Infinity) out.narrowest_cut_cell = narrowest;
    // A table wider than its column scrolls in its own box, not the page.
    let scroller = table;
    while (scroller && scroller !== document.body && !["auto", "scroll"].includes(getComputedStyle(scroller).overflowX))
      scroller = scroller.parentElement;
    out.table_scrolls = scroller && scroller !== document.body ? 1 : 0;
    // How far that box scrolls: more than nothing where the table is wider
    // than its column.
    out.table_scroll_x = out.table_scrolls ? scroller.scrollWidth - scroller.clientWidth : 0;
    // Visible cells that reach past the window's edges, where the reader
    // would have to scroll sideways to see them.
    out.cells_past_window = [...table.querySelectorAll("td, th")].filter((c) => visible(c) && pastWindow(c)).length;
  }

  // The column that is the reason to open the page, row by row: how many
  // visible rows show it, and how many of those show it inside the window.
  const mainColumns = {
    "page-log": { age: "td:nth-child(1) .idleage", author: "td:nth-child(2) > span", message: "td:nth-child(4) > a" },
    "page-blame": { line_number: "td:nth-child(4)", code: "td:nth-child(5)" },
    "page-tree": { name: "td:nth-child(2)" },
  }[document.body.id];
  if (table && mainColumns) {
    const rows = [...table.querySelectorAll("tbody tr")].filter(visible).slice(0, 50);
    for (const [label, selector] of Object.entries(mainColumns)) {
      const cells = rows.map((r) => r.querySelector(selector)).filter((c) => c && c.textContent.trim() !== "");
      out[`${label}_cells`] = cells.length;
      // Code may be longer than the window: it is shown when it starts
      // inside the window with room to read, and scrolls in its own box.
      const inWindow = label === "code"
        ? (c) => visible(c) && box(c).left >= 0 && box(c).left <= window.innerWidth / 2
        : (c) => visible(c) && !pastWindow(c);
      out[`${label}_in_window`] = cells.filter(inWindow).length;
    }
  }
  // A list of repositories (the front page, a user's): each name and idle
  // time on one line inside its cell, the description at a readable width.
  if (table && ["page-index", "page-user"].includes(document.body.id)) {
    const rows = [...table.querySelectorAll("tbody tr")].filter(visible);
    const lines = (el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
    };
    const names = rows.map((r) => [r.cells[0], r.cells[0].querySelector("a")]);
    out.repo_names = names.length;
    out.repo_names_wrapped = names.filter(([, a]) => a.getClientRects().length > 1).length;
    out.repo_names_past_cell = names.filter(([cell, a]) => box(a).right > box(cell).right + 1).length;
    out.repo_longest_name = Math.max(...names.map(([, a]) => a.textContent.length));
    out.idle_wrapped = rows.filter((r) => r.cells[2] && lines(r.cells[2]) > 1).length;
    const descriptions = rows.map((r) => r.cells[1]).filter((c) => c.textContent.trim() !== "");
    if (descriptions.length) out.description_min_width = Math.round(Math.min(...descriptions.map((c) => box(c).width)));
  }
  // Names short enough to show whole that are cut anyway.
  if (table && document.body.id === "page-tree") {
    out.short_names_cut = [...table.querySelectorAll("tbody td:nth-child(2)")]
      .filter((c) => visible(c) && c.textContent.trim().length <= 24 && c.scrollWidth > c.clientWidth + 1).length;
  }
  // Code search: each file's results keep inside the page's column.
  if (document.body.id === "page-search") {
    const results = [...document.querySelectorAll("body > div details table")].filter(visible);
    out.result_tables = results.length;
    out.result_tables_past_window = results.filter((t) => pastWindow(t) || t.scrollWidth > t.clientWidth + 1).length;
  }
  // A message keeps its lines: how many lines its text takes, how it
  // treats white space, and whether it reaches past the window.
  const message = document.querySelector({ "page-commit": "#m-message > code", "page-tag": "#page-tag section code" }[document.body.id]);
  if (message) {
    const s = getComputedStyle(message);
    out.message_white_space = s.whiteSpace;
    out.message_lines = Math.round(box(message).height / parseFloat(s.lineHeight));
    out.message_past_window = [message, message.parentElement].filter(pastWindow).length;
  }
  // The commit page's parts: the meta grid (how many columns its cells
  // stand in), the message, and the code area with the changed files
  // beside or above the diffs.
  if (document.body.id === "page-commit") {
    const meta = document.querySelector("#m-metainfo");
    out.meta_columns = new Set([...meta.querySelectorAll("td")].filter(visible).map((td) => Math.round(box(td).left))).size;
    out.meta_width = Math.round(box(meta).width);
    out.message_width = Math.round(box(document.querySelector("#m-message")).width);
    const code = document.querySelector("#m-code");
    const files = document.querySelector("#m-changedfiles");
    const diffs = document.querySelector("#m-code > div:last-child");
    out.code_display = getComputedStyle(code).display;
    out.changed_files_width = Math.round(box(files).width);
    out.changed_files_position = getComputedStyle(files).position;
    out.changed_files_overflow_y = getComputedStyle(files).overflowY;
    out.changed_files_beside_diffs = box(files).right <= box(diffs).left && box(files).top < box(diffs).bottom ? 1 : 0;
    out.changed_files_to_diffs = Math.round(box(diffs).left - box(files).right);
    out.diffs_width = Math.round(box(diffs).width);
    // Each changed file shows its icon and the start of its name (its
    // first three letters) inside the column, however deep it lies; a
    // name cut short ends in an ellipsis; the column needs no sideways
    // scrolling.
    const column = box(files);
    const names = [...files.querySelectorAll("li.leaf > a")];
    out.changed_files_names = names.length;
    out.changed_files_names_inside = names.filter((a) => {
      const text = [...a.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.data.length > 0);
      if (!text) return false;
      const start = document.createRange();
      start.setStart(text, 0);
      start.setEnd(text, Math.min(3, text.data.length));
      const icon = a.getClientRects()[0], letters = start.getBoundingClientRect();
      return icon.left >= column.left - 1 && letters.left >= column.left - 1 && letters.right <= column.right + 1;
    }).length;
    // How many lists deep the deepest file stands.
    out.changed_files_depth = Math.max(0, ...names.map((a) => {
      let depth = 0;
      for (let e = a; e && e !== files; e = e.parentElement) if (e.tagName === "UL") ++depth;
      return depth;
    }));
    out.changed_files_cut_silently = [...names, ...files.querySelectorAll("summary")]
      .filter((e) => e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).textOverflow !== "ellipsis").length;
    out.changed_files_scroll_x = files.scrollWidth - files.clientWidth;
  }
  // A path in a heading (a diff's or a search result's summary) or a trail
  // breaks inside its box: none is cut or reaches past it.
  const headings = [...document.querySelectorAll("details.m-usa-accordion > summary, .usa-breadcrumb__list")]
    .filter(visible);
  out.headings = headings.length;
  out.headings_past_box = headings.filter((h) => h.scrollWidth > h.clientWidth + 1).length;
  // A heading that starts with its path (the code right after the
  // disclosure marker) starts it on the marker's line, the heading's first:
  // a path that does not fit goes on below rather than leave the marker
  // alone above it. Each path's first letters are measured from the top
  // of that line, against half a line's height: the path's own font may
  // stand a little above or below the summary's line.
  const paths = [...document.querySelectorAll("details.m-usa-accordion > summary")].filter(visible).flatMap((s) => {
    const path = s.firstElementChild;
    const before = path ? [...s.childNodes].slice(0, [...s.childNodes].indexOf(path)) : [];
    if (!path || path.tagName !== "CODE" || before.some((n) => n.textContent.trim() !== "")) return [];
    const text = document.createRange();
    text.selectNodeContents(path);
    const first = [...text.getClientRects()].find((r) => r.width > 0);
    if (!first) return [];
    const style = getComputedStyle(s);
    const line = parseFloat(style.lineHeight) || 1.2 * parseFloat(style.fontSize);
    const drop = first.top - (box(s).top + s.clientTop + parseFloat(style.paddingTop));
    return [{ drop, below: drop >= line / 2 }];
  });
  if (paths.length) {
    out.heading_paths = paths.length;
    out.heading_paths_below_marker = paths.filter((p) => p.below).length;
    // The deepest drop, for the log.
    out.heading_path_drop = Math.round(Math.max(...paths.map((p) => p.drop)));
  }
  // The repository settings' access table fills its form.
  if (document.body.id === "page-reposettings") {
    const form = document.querySelector("form.usa-form");
    out.access_table_width = Math.round(box(form.querySelector("table")).width);
    out.access_form_width = Math.round(form.clientWidth);
  }
  // Each thing of the changed files' column a keyboard reaches (a file, a
  // folder's heading, the column's button), focused as a Tab press focuses
  // it, shows its whole ring: none of it is cut by a box that clips what
  // is drawn past its edges (the column where it scrolls) or by the
  // window's sides. Last, as focusing scrolls; the scroll is put back.
  if (document.body.id === "page-commit") {
    const files = document.querySelector("#m-changedfiles");
    const scrolled = [window.scrollX, window.scrollY, files.scrollLeft, files.scrollTop];
    const clips = (el) => {
      const out = [];
      for (let e = el.parentElement; e && e !== document.body; e = e.parentElement) {
        const s = getComputedStyle(e);
        if (s.overflowX !== "visible" || s.overflowY !== "visible") out.push(e);
      }
      return out;
    };
    const focusable = [...files.querySelectorAll("a[href], summary, button")].filter(visible);
    let rings = 0, cut = 0, mostCut = 0;
    for (const el of focusable) {
      el.focus({ focusVisible: true });
      const s = getComputedStyle(el);
      const width = parseFloat(s.outlineWidth) || 0;
      if (!el.matches(":focus-visible") || s.outlineStyle === "none" || width === 0) continue;
      ++rings;
      const reach = width + (parseFloat(s.outlineOffset) || 0);
      const b = box(el);
      const ring = { left: b.left - reach, right: b.right + reach, top: b.top - reach, bottom: b.bottom + reach };
      // How far the ring reaches past each clipping box's inside (its
      // client area: inside its borders, beside its scroll bar).
      const past = [ring.left < 0 ? -ring.left : 0, ring.right - window.innerWidth];
      for (const c of clips(el)) {
        const cb = box(c);
        const left = cb.left + c.clientLeft, top = cb.top + c.clientTop;
        past.push(left - ring.left, ring.right - (left + c.clientWidth), top - ring.top, ring.bottom - (top + c.clientHeight));
      }
      const most = Math.max(0, ...past);
      if (most > 0.5) ++cut;
      mostCut = Math.max(mostCut, most);
    }
    document.activeElement.blur();
    window.scrollTo(scrolled[0], scrolled[1]);
    files.scrollLeft = scrolled[2];
    files.scrollTop = scrolled[3];
    out.changed_files_focusable = focusable.length;
    out.changed_files_rings = rings;
    out.changed_files_rings_cut = cut;
    out.changed_files_ring_cut_px = Math.round(mostCut * 10) / 10;
  }
  return out;
}

// The rules of the site's own style sheet, as the page has them, and the
// ones that meet an element of it (see the head of this file); null on a
// page without the sheet. `widths` are the window widths to judge @media
// conditions at: each is asked of an empty frame that wide.
function styleRules(widths) {
  const sheet = [...document.styleSheets].find((s) => s.href && new URL(s.href).pathname === "/-/style3.css");
  if (!sheet) return null;
  // A selector list split at its own commas, not those inside :is(...) or
  // an attribute's brackets.
  const split = (text) => {
    const out = [];
    let depth = 0, start = 0;
    for (let i = 0; i < text.length; i++) {
      const c = text[i];
      if (c === "(" || c === "[") ++depth;
      else if (c === ")" || c === "]") --depth;
      else if (c === "," && depth === 0) {
        out.push(text.slice(start, i).trim());
        start = i + 1;
      }
    }
    out.push(text.slice(start).trim());
    return out;
  };
  const rules = [];
  // `parent` is null at the top, else { selector, label } of the rule it is
  // nested in, its selector with every "&" already resolved.
  const walk = (list, parent, media) => {
    for (const rule of list) {
      if (rule instanceof CSSStyleRule) {
        const own = split(rule.selectorText);
        const resolved = own.map((s) => {
          if (!parent) return s;
          const p = `:is(${parent.selector})`;
          return s.includes("&") ? s.replaceAll("&", p) : `${p} ${s}`;
        });
        const labels = own.map((s) => (parent ? `${parent.label} { ${s} }` : s));
        // A rule that only holds nested ones declares nothing of its own.
        if (rule.style.length > 0)
          resolved.forEach((selector, i) => rules.push({ selector, label: labels[i], media }));
        const text = parent ? `${parent.label} { ${rule.selectorText} }` : rule.selectorText;
        walk(rule.cssRules, { selector: resolved.join(", "), label: text }, media);
      } else if (rule instanceof CSSMediaRule) {
        walk(rule.cssRules, parent, [...media, rule.media.mediaText]);
      } else if (parent && rule.constructor.name === "CSSNestedDeclarations") {
        // Declarations under an @media inside a rule: the rule's own.
        rules.push({ selector: parent.selector, label: parent.label, media });
      }
    }
  };
  walk(sheet.cssRules, null, []);

  const frames = widths.map((w) => {
    const frame = document.createElement("iframe");
    frame.style.cssText = `position: absolute; visibility: hidden; border: 0; width: ${w}px; height: 600px`;
    document.body.appendChild(frame);
    return frame;
  });
  const applies = rules.map((r) => widths.filter((w, i) => r.media.every((m) => frames[i].contentWindow.matchMedia(m).matches)));
  frames.forEach((f) => f.remove());

  // A pseudo-element alone hangs on any element ("::before" is
  // "*::before"); a highlight is no element's.
  const stateless = (selector) => selector
    .replace(/(^|[\s>+~(,])::(?!highlight\()/g, "$1*::")
    .replace(/::[\w-]+(\([^)]*\))?/g, "")
    .replace(/:(?:hover|active|focus|focus-visible|focus-within|visited|target)(?![\w-])/g, "")
    .trim();
  const met = [], unparsed = [];
  rules.forEach((r, i) => {
    const query = stateless(r.selector);
    if (!query) return;
    try {
      if (document.querySelector(query)) met.push(i);
    } catch {
      unparsed.push(i);
    }
  });
  return {
    rules: rules.map((r, i) => `${applies[i].join(",") || "-"} ${r.media.map((m) => `@media ${m} `).join("")}${r.label}`),
    met,
    unparsed,
  };
}

const started = Date.now();
const browser = await launchChromium(loopbackOnlyArgs);
appendFileSync(`${outDir}/walk-${width}.log`, `chromium launched in ${Date.now() - started} ms\n`);

// The page being walked, to which what the browser reports belongs; null
// between pages, while the last one is left for a blank one.
let current = null;

// One context and page for the pages seen signed out, one for those seen
// signed in: a context and page of its own for each address cost seconds
// each on a loaded machine. Each address is reached from a blank page with
// no cookie but the session's, so nothing one page left (a cookie it set)
// reaches the next.
const tabs = new Map();
async function tab(signed) {
  if (tabs.has(signed)) return tabs.get(signed);
  const context = await browser.newContext({ viewport: { width, height } });
  await watchHtmx(context);
  const page = await context.newPage();
  page.setDefaultTimeout(stepGuardMs);
  page.on("console", (msg) => {
    if (!current || msg.type() !== "error") return;
    const where = msg.location() ? msg.location().url : "";
    if (where.startsWith(CDN) || msg.text().includes(CDN)) return;
    // Chromium reports each refused request to the CDN as a failed load
    // of a resource without naming it; the request log names them. A
    // request to another host fails to resolve (see loopbackOnlyArgs).
    if (msg.text().startsWith("Failed to load resource: net::ERR_FAILED")) return;
    if (msg.text().startsWith("Failed to load resource: net::ERR_NAME_NOT_RESOLVED") && !where.startsWith(base)) return;
    // A not-found page's own answer, which the test expects.
    if (where === base + current.path && msg.text().includes("status of 404")) return;
    // The frame's empty icon ("data:,", there to spare a favicon request)
    // is outside the security policy's img-src; the browser reports it.
    if (msg.text().startsWith("Loading the image 'data:,' violates")) return;
    console.log(`console ${current.key} ${msg.text().replace(/\n/g, " ")} (${where})`);
  });
  page.on("pageerror", (err) => {
    if (current) console.log(`console ${current.key} page error: ${err.message.replace(/\n/g, " ")}`);
  });
  page.on("requestfailed", (req) => {
    if (current && !req.url().startsWith(CDN) && req.url().startsWith(base))
      console.log(`console ${current.key} request failed: ${req.url()} ${req.failure() && req.failure().errorText}`);
  });
  const opened = { context, page };
  tabs.set(signed, opened);
  return opened;
}

// The style sheet's rules as the first page with it listed them.
const widths = widthsText.split(",").map(Number);
let ruleList = null;

let failed = false;
for (const entry of pages) {
  const at = entry.indexOf("=");
  const name = entry.slice(0, at);
  const [path, ...actions] = entry.slice(at + 1).split(" | ");
  const key = `${name}@${width}`;
  // What each step of the page took, and what its wait waited on, for the
  // log: a walk that ran long names the page and the condition.
  const steps = [];
  let stepStart = Date.now();
  const step = (what) => {
    const now = Date.now();
    steps.push(`${what} ${now - stepStart} ms`);
    stepStart = now;
  };
  const signed = name.startsWith("signed-") && cookie !== "-";
  const { context, page } = await tab(signed);
  await context.clearCookies();
  if (signed) await context.addCookies([{ name: "SessionID", value: cookie, url: base }]);
  step("open");
  current = { key, path };
  try {
    const response = await page.goto(base + path, { waitUntil: "load" });
    console.log(`fact ${key} status ${response ? response.status() : 0}`);
    step("load");
    const waits = await settled(page);
    step(`settle (${Object.entries(waits).map(([on, polls]) => `${on}: ${polls} polls`).join(", ") || "no wait"})`);
    for (const action of actions) {
      // The selector is the rest of the step, but for "fill", whose text
      // is its last word.
      const [verb, ...words] = action.split(" ");
      const selector = (verb === "fill" ? words.slice(0, -1) : words).join(" ");
      if (verb === "click") await page.click(selector);
      else if (verb === "fill") await page.fill(selector, words[words.length - 1]);
      else if (verb === "submit") await Promise.all([page.waitForNavigation({ waitUntil: "load" }), page.press(selector, "Enter")]);
      else if (verb === "wait") await page.waitForSelector(selector);
      else throw new Error(`no step "${verb}"`);
      await settled(page);
      step(action);
    }
    await page.evaluate(() => document.fonts.ready);
    step("fonts");
    const facts = await page.evaluate(measure);
    for (const [k, v] of Object.entries(facts)) console.log(`fact ${key} ${k} ${v}`);
    for (const path of await page.evaluate(() => window.__mkHtmx.failed))
      console.log(`console ${key} htmx request failed: ${path}`);
    const style = await page.evaluate(styleRules, widths);
    if (style) {
      if (!ruleList) {
        ruleList = style.rules;
        ruleList.forEach((text, i) => console.log(`rule ${i} ${text}`));
      } else if (style.rules.join("\n") !== ruleList.join("\n")) {
        console.log(`console ${key} the style sheet's rules differ from the first page's`);
      }
      console.log(`rules ${key} ${style.met.join(",")}`);
      for (const i of style.unparsed) console.log(`console ${key} rule ${i} is no selector once stripped: ${ruleList[i]}`);
    }
    step("measure");
    await page.screenshot({ path: `${outDir}/${name}-${width}.png` });
    step("screenshot");
    current = null;
    await page.goto("about:blank");
    step("leave");
  } catch (err) {
    console.log(`console ${key} ${err.message.replace(/\n/g, " ")}`);
    failed = true;
    // What broke the page may have broken its context: the next page
    // opens a new one.
    current = null;
    tabs.delete(signed);
    await context.close().catch(() => {});
  }
  appendFileSync(`${outDir}/walk-${width}.log`, `${key} ${steps.join(", ")}\n`);
}
await browser.close();
if (!failed) console.log("done");
process.exit(failed ? 1 : 0);
