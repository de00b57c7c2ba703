// script.js: the pages' small behaviours in the browser. The pages' content
// security policy allows no inline handlers, so everything that is not htmx
// lives here. Each block runs once, after the document is parsed, and does
// nothing on a page without its markers (a body id, a class, a data
// attribute or a meta element).
"use strict";

(function () {
  const CDN = "https://cdn.jsdelivr.net";
  const HIGHLIGHTER_URL = CDN + "/npm/@arborium/arborium@2.18.2/dist/arborium.js";
  const MAX_SAFE = Number.MAX_SAFE_INTEGER;  // 9007199254740991
  const HIGHLIGHT_LIMIT = 5 * 1024 * 1024;

  const body = document.body;
  const pageId = body ? body.id : "";

  // A block that fails must not take the others down with it.
  function block(name, fn) {
    try {
      fn();
    } catch (err) {
      console.warn("script.js: " + name + ": " + err);
    }
  }

  // --- Confirmation before destructive forms (token revoke). ---
  block("confirm", () => {
    for (const form of document.querySelectorAll("form.confirm")) {
      form.addEventListener("submit", (ev) => {
        if (!window.confirm("Are you sure?")) ev.preventDefault();
      });
    }
  });

  // --- Tables sorted by an integer key. ---
  function sortTableInt(table) {
    const column = parseInt(table.dataset.column, 10);
    const tbody = table.tBodies[0];
    if (!tbody || Number.isNaN(column)) return;
    const keyOf = (row) => {
      const cell = row.cells[column];
      const raw = cell ? cell.dataset.int : undefined;
      if (raw === undefined || raw === "") return MAX_SAFE;
      const n = parseInt(raw, 10);
      return Number.isNaN(n) ? MAX_SAFE : n;
    };
    // Array.prototype.sort is stable: rows with equal keys keep their order.
    const rows = Array.from(tbody.rows).map((row, i) => ({ row, key: keyOf(row), i }));
    rows.sort((a, b) => a.key - b.key || a.i - b.i);
    for (const r of rows) tbody.appendChild(r.row);
  }
  block("sortableint", () => {
    for (const table of document.querySelectorAll("table.sortableint")) sortTableInt(table);
  });

  // --- Tables sorted by text, or by the attribute named in data-attr, in
  // descending locale order. ---
  block("sortable", () => {
    for (const table of document.querySelectorAll("table.sortable")) {
      const column = parseInt(table.dataset.column, 10);
      const attr = table.dataset.attr;
      const tbody = table.tBodies[0];
      if (!tbody || Number.isNaN(column)) continue;
      const keyOf = (row) => {
        const cell = row.cells[column];
        if (!cell) return "";
        return (attr ? cell.getAttribute(attr) : cell.textContent) || "";
      };
      const rows = Array.from(tbody.rows);
      rows.sort((a, b) => keyOf(b).localeCompare(keyOf(a)));
      for (const row of rows) tbody.appendChild(row);
    }
  });

  // --- The browser's time zone: sent with htmx requests and put into the
  // settings forms' hidden fields. ---
  function pad2(n) {
    return String(n).padStart(2, "0");
  }
  function zoneOffset() {
    if (typeof Temporal !== "undefined" && Temporal.Now) {
      return Temporal.Now.zonedDateTimeISO().offset;
    }
    // Without Temporal: the same "+HH:MM" text from the Date offset.
    const minutes = -new Date().getTimezoneOffset();
    const sign = minutes < 0 ? "-" : "+";
    const abs = Math.abs(minutes);
    return sign + pad2(Math.floor(abs / 60)) + ":" + pad2(abs % 60);
  }
  function zoneId() {
    if (typeof Temporal !== "undefined" && Temporal.Now) return Temporal.Now.timeZoneId();
    return Intl.DateTimeFormat().resolvedOptions().timeZone;
  }
  block("timezone", () => {
    document.addEventListener("htmx:configRequest", (ev) => {
      ev.detail.headers["X-Timezone-Offset"] = zoneOffset();
      ev.detail.headers["X-Timezone-Id"] = zoneId();
    });
    const offset = zoneOffset();
    const id = zoneId();
    for (const input of document.querySelectorAll("input.nsa-input-tzoffset")) input.value = offset;
    for (const input of document.querySelectorAll("input.nsa-input-timezone")) input.value = id;
  });

  // --- Syntax highlighting of file and blame pages. ---
  function getTagForCapture(mod, capture, warned) {
    const list = (mod && mod.HIGHLIGHTS) || [];
    const find = (name) => list.find((h) => h.name === name);
    const entry = find(capture);
    if (entry) {
      if (entry.parentTag) {
        const parent = find(entry.parentTag);
        return parent ? parent.tag : entry.parentTag;
      }
      return entry.tag;
    }
    if (capture === "field" || capture === "parameter") return getTagForCapture(mod, "variable", warned);
    if (capture.startsWith("function")) return "f";
    if (!warned.has(capture)) {
      warned.add(capture);
      console.warn("no highlight tag for capture " + capture);
    }
    return undefined;
  }

  // The last index whose start is at most `offset`.
  function lineAt(starts, offset) {
    let lo = 0, hi = starts.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (starts[mid] <= offset) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  function rangeNode(cell) {
    return cell.firstChild || cell;
  }
  function nodeLength(node) {
    return node.nodeType === Node.TEXT_NODE ? node.length : node.childNodes.length;
  }

  // Ranges of one span over the lines' cells: the tail of the first line,
  // each whole line between, and the head of the last line.
  function spanRanges(cells, starts, start, end) {
    const first = lineAt(starts, start);
    const last = lineAt(starts, end);
    const ranges = [];
    const clamp = (node, n) => Math.max(0, Math.min(n, nodeLength(node)));
    const add = (line, from, to) => {
      const node = rangeNode(cells[line]);
      ranges.push(new StaticRange({
        startContainer: node, startOffset: clamp(node, from),
        endContainer: node, endOffset: clamp(node, to),
      }));
    };
    if (first === last) {
      add(first, start - starts[first], end - starts[first]);
      return ranges;
    }
    add(first, start - starts[first], nodeLength(rangeNode(cells[first])));
    for (let line = first + 1; line < last; line++) add(line, 0, nodeLength(rangeNode(cells[line])));
    add(last, 0, end - starts[last]);
    return ranges;
  }

  async function highlightTable(cellSelector) {
    const language = body.dataset.language;
    const started = performance.now();
    const mod = await import(HIGHLIGHTER_URL);
    window.arborium = mod;
    const cells = Array.from(document.querySelectorAll(cellSelector));
    const lengths = cells.map((c) => c.textContent.length + 1);
    const starts = [];
    let sum = 0;
    for (const n of lengths) {
      starts.push(sum);
      sum += n;
    }
    console.log("line lengths", lengths);
    console.log("line starts", starts);
    console.log("highlight start");
    const text = cells.map((c) => c.textContent).join("\n");
    const grammars = new Map();
    const warned = new Set();
    const queue = [{ start: 0, end: text.length, language }];
    while (queue.length > 0) {
      const job = queue.shift();
      if (!grammars.has(job.language)) {
        let grammar = null;
        try {
          grammar = await mod.loadGrammar(job.language);
        } catch (err) {
          console.warn("no grammar for " + job.language + ": " + err);
        }
        grammars.set(job.language, grammar);
      }
      const grammar = grammars.get(job.language);
      if (!grammar) continue;
      const result = await grammar.parse(text.slice(job.start, job.end));
      for (const span of result.spans || []) {
        setTimeout(() => {
          const tag = getTagForCapture(mod, span.capture, warned);
          if (!tag) return;
          let hl = CSS.highlights.get(tag);
          if (!hl) {
            hl = new Highlight();
            CSS.highlights.set(tag, hl);
          }
          for (const r of spanRanges(cells, starts, span.start + job.start, span.end + job.start)) hl.add(r);
        }, 0);
      }
      for (const inj of result.injections || []) {
        queue.push({ start: inj.start + job.start, end: inj.end + job.start, language: inj.language });
      }
    }
    setTimeout(() => {
      console.log("highlights", Array.from(CSS.highlights.keys()));
      console.log("highlight took", (performance.now() - started) / 1000, "s");
    }, 0);
  }

  if (pageId === "page-blob" && body.dataset.language) {
    block("highlight", () => {
      const sized = document.querySelector("span[title]");
      const size = sized ? parseInt(sized.getAttribute("title"), 10) : NaN;
      if (Number.isNaN(size) || size > HIGHLIGHT_LIMIT) return;
      highlightTable(".usa-table td:nth-child(2)").catch((err) => console.warn("highlight: " + err));
    });
  }
  if (pageId === "page-blame" && body.dataset.language) {
    block("highlight", () => {
      highlightTable(".usa-table td:nth-child(5)").catch((err) => console.warn("highlight: " + err));
    });
  }

  // --- Code search: mark the matched text of each result link. ---
  if (pageId === "page-search") {
    block("search", () => {
      const hl = new Highlight();
      CSS.highlights.set("match", hl);
      for (const a of document.querySelectorAll("td a")) {
        const node = a.firstChild;
        if (!node || node.nodeType !== Node.TEXT_NODE) continue;
        const start = parseInt(a.dataset.start, 10);
        const end = parseInt(a.dataset.end, 10);
        if (Number.isNaN(start) || Number.isNaN(end)) continue;
        const clamp = (n) => Math.max(0, Math.min(n, node.length));
        hl.add(new StaticRange({
          startContainer: node, startOffset: clamp(start), endContainer: node, endOffset: clamp(end),
        }));
      }
    });
  }

  // --- Issue page: checked labels first. ---
  if (pageId === "page-issue") {
    block("labels", () => {
      const boxes = Array.from(document.querySelectorAll("input[type=checkbox]:checked"));
      for (const box of boxes.reverse()) {
        const item = box.closest("li") || box.parentElement;
        if (item && item.parentElement) item.parentElement.prepend(item);
      }
    });
  }

  // --- Page views are counted under the host and the path. ---
  block("analytics", () => {
    window.goatcounter = Object.assign(window.goatcounter || {}, {
      path: location.host + location.pathname,
    });
  });

  // --- "t" goes to the repository's file search. ---
  block("shortcut", () => {
    const repo = document.querySelector('meta[name="morvane.kevra.repo.name"]');
    if (!repo) return;
    const rev = document.querySelector('meta[name="morvane.kevra.view.rev"]');
    document.addEventListener("keydown", (ev) => {
      if (ev.key !== "t" || ev.ctrlKey || ev.metaKey || ev.altKey) return;
      const target = ev.target;
      if (target instanceof Element && target.closest("input, textarea, select, [contenteditable]")) return;
      // The revision is one segment of the address, as the links write it:
      // a branch "feat/x" is "feat%2Fx". The repository's name keeps its "/".
      window.location.href =
        "/" + repo.content + "/filesearch/" + (rev ? encodeURIComponent(rev.content) : "-") + "/";
    });
  });
})();
