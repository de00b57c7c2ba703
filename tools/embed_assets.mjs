#!/usr/bin/env node
// embed_assets.mjs: builds the table of static files that the server carries
// in its executable, from the list in public/assets.list.
//
//   node tools/embed_assets.mjs --root <source dir> --out <generated dir>
//       checks every file taken from node_modules against the sha256 the list
//       records, makes the generated files, writes each file's bytes under
//       <out>/files/ and <out>/assets_data.cc, which embeds them with .incbin.
//   node tools/embed_assets.mjs --root <source dir> --record
//       fills in the sha256 column of the list from node_modules (after a
//       deliberate change of package version).
//
// List lines: kind, name, source, sha256 (blank-separated; "#" starts a
// comment). Kinds: "file" (embedded under its name) and "input" (a package
// file that a generator reads; the name column is "-"). Sources:
//   npm:<path under node_modules>   a package file, checked by its sha256
//   src:<path under public/>        a file written here ("-" for sha256)
//   gen:<generator>                 made here from checked package files
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const args = process.argv.slice(2);
const arg = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const root = arg("--root") ?? process.cwd();
const outDir = arg("--out");
const record = args.includes("--record");

function fail(message) {
  process.stderr.write(`embed_assets: ${message}\n`);
  process.exit(1);
}

const listPath = join(root, "public", "assets.list");
const listText = readFileSync(listPath, "utf8");
const entries = [];
for (const [index, raw] of listText.split("\n").entries()) {
  const line = raw.replace(/#.*/, "").trim();
  if (!line) continue;
  const cols = line.split(/\s+/);
  if (cols.length !== 4) fail(`${listPath}:${index + 1}: expected 4 columns`);
  const [kind, name, source, sha256] = cols;
  if (kind !== "file" && kind !== "input") fail(`${listPath}:${index + 1}: unknown kind ${kind}`);
  entries.push({ line: index, kind, name, source, sha256 });
}

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
const npmPath = (rel) => join(root, "node_modules", rel);

if (record) {
  const lines = listText.split("\n");
  for (const e of entries) {
    if (!e.source.startsWith("npm:")) continue;
    const digest = sha256(readFileSync(npmPath(e.source.slice(4))));
    lines[e.line] = lines[e.line].replace(/\S+(\s*(#.*)?)$/, `${digest}$1`);
  }
  writeFileSync(listPath, lines.join("\n"));
  process.exit(0);
}
if (!outDir) fail("--out is required");

// Every package file read goes through here, so that nothing unchecked from
// node_modules reaches the executable.
const recorded = new Map(entries.filter((e) => e.source.startsWith("npm:")).map((e) => [e.source.slice(4), e.sha256]));
function readPackageFile(rel) {
  const want = recorded.get(rel);
  if (!want) fail(`${rel}: not listed with a sha256 in public/assets.list`);
  let bytes;
  try {
    bytes = readFileSync(npmPath(rel));
  } catch (err) {
    fail(`${rel}: ${err.code ?? err.message} (run npm ci)`);
  }
  const got = sha256(bytes);
  if (got !== want) fail(`${rel}: sha256 ${got}, expected ${want}`);
  return bytes;
}

const USWDS = "@uswds/uswds";
const USWDS_ROUTE = "/-/npm/@uswds/uswds@3.11.0/dist/";

const generators = {
  // The design system's sheet, with its relative font and image paths
  // pointed at the routes that serve those files.
  "uswds-css": () => {
    const css = readPackageFile(`${USWDS}/dist/css/uswds.css`).toString("utf8");
    return Buffer.from(css.replace(/url\((["']?)\.\.\/(fonts|img)\//g, `url($1${USWDS_ROUTE}$2/`), "utf8");
  },
  // Colour scales of the design system as custom properties: --red-5, and
  // --red-5v for the vivid grade.
  "system-tokens": () => {
    const files = entries.filter((e) => e.kind === "input" && e.source.includes("/uswds-tokens/colors/"));
    let out = "/* System colour tokens of the U.S. Web Design System 3.11.0, from its token files. */\n:root {\n";
    for (const f of files) {
      const doc = JSON.parse(readPackageFile(f.source.slice(4)).toString("utf8"));
      for (const prop of doc.props) {
        for (const grade of prop.value) {
          if (grade.name === "vivid") {
            for (const v of grade.value) if (v.value) out += `  --${prop.name}-${v.name}v: ${v.value};\n`;
          } else if (grade.value) {
            out += `  --${prop.name}-${grade.name}: ${grade.value};\n`;
          }
        }
      }
    }
    out += "  --black: #000000;\n  --white: #ffffff;\n  --transparent: transparent;\n}\n";
    return Buffer.from(out, "utf8");
  },
  // Theme colours, each naming the system token the default theme assigns.
  "theme-tokens": () => {
    const scss = readPackageFile(`${USWDS}/packages/uswds-core/src/styles/settings/_settings-color.scss`).toString("utf8");
    let out = "/* Theme colour tokens of the U.S. Web Design System 3.11.0, default theme. */\n:root {\n";
    for (const m of scss.matchAll(/^\$(theme-color-[a-z0-9-]+):\s*"([a-z0-9-]+)"\s*!default;/gm)) {
      if (m[1].endsWith("-family")) continue;
      out += `  --${m[1]}: var(--${m[2]});\n`;
    }
    out += "}\n";
    return Buffer.from(out, "utf8");
  },
};

function bytesOf(e) {
  const [scheme, rest] = [e.source.slice(0, e.source.indexOf(":")), e.source.slice(e.source.indexOf(":") + 1)];
  if (scheme === "npm") return readPackageFile(rest);
  if (scheme === "src") return readFileSync(join(root, "public", rest));
  if (scheme === "gen") {
    if (!generators[rest]) fail(`unknown generator ${rest}`);
    return generators[rest]();
  }
  fail(`${e.source}: unknown source`);
}

// Inputs are checked even when no generator happens to read them.
for (const e of entries) if (e.kind === "input") readPackageFile(e.source.slice(4));

const files = entries.filter((e) => e.kind === "file");
const names = new Set();
for (const e of files) {
  if (names.has(e.name)) fail(`${e.name}: listed twice`);
  names.add(e.name);
  if (!/^\/[\x21-\x7e]+$/.test(e.name) || e.name.includes('"') || e.name.includes("\\")) fail(`${e.name}: bad name`);
}

mkdirSync(join(outDir, "files"), { recursive: true });
const quote = (s) => s.replace(/\\/g, "\\\\").replace(/"/g, '\\"');
let asm = "";
let table = "";
files.forEach((e, i) => {
  const bytes = bytesOf(e);
  const path = join(outDir, "files", String(i));
  writeFileSync(path, bytes);
  asm += `    ".balign 16\\n"\n    "mk_asset_${i}:\\n"\n    ".incbin \\"${quote(quote(path))}\\"\\n"\n`;
  table += `    {"${e.name}", {mk_asset_${i}, ${bytes.length}}},\n`;
});

let cc = "// Generated by tools/embed_assets.mjs from public/assets.list; do not edit.\n";
cc += '#include "public/assets_data.h"\n\n';
cc += `__asm__(\n    ".pushsection .rodata.mk_assets,\\"a\\",@progbits\\n"\n${asm}    ".popsection\\n");\n\n`;
cc += 'extern "C" {\n';
files.forEach((_, i) => (cc += `extern const char mk_asset_${i}[];\n`));
cc += "}\n\nnamespace mk {\nnamespace {\nconst EmbeddedFile kFiles[] = {\n" + table + "};\n}  // namespace\n\n";
cc += "std::span<const EmbeddedFile> embeddedFiles() { return kFiles; }\n\n}  // namespace mk\n";
writeFileSync(join(outDir, "assets_data.cc"), cc);
