#!/usr/bin/env node
// build.mjs: writes the pages the shell embeds. Usage: node pages/build.mjs [outdir] (default
// dist/ at the repository root).
//
// Output: the five pages as <label>.html at the top; their scripts under assets/<folder>/ with
// the folder layout of pages/ (so relative imports hold); one style sheet per page,
// assets/<label>.css, which is the shared block followed by the page's own sheet; and fonts/
// with the six woff2 files taken from the npm font packages.
// Checks that fail the build: a Cyrillic font file missing one of the code points its
// @font-face promises, an inline script or event-handler attribute in a page (the content
// policy forbids them), a relative import that names no file.
import { promises as fs } from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { cmapCoverage, rangeCodePoints } from './tools/woff2.mjs';

const here = import.meta.dirname;
const root = path.resolve(here, '..');
const require = createRequire(path.join(root, 'package.json'));

export const PAGES = ['main', 'settings', 'onboarding', 'studio', 'overlay'];
const SCRIPT_FOLDERS = ['shared', ...PAGES];
const CYRILLIC_RANGE = 'U+0301, U+0400-045F, U+0490-0491, U+04B0-04B1, U+2116';
const PRINTABLE_ASCII = 'U+0020-007E';

export const FONTS = [
  { out: 'inter-latin.woff2', pkg: '@fontsource-variable/inter', file: 'inter-latin-wght-normal.woff2', covers: PRINTABLE_ASCII },
  { out: 'inter-cyrillic.woff2', pkg: '@fontsource-variable/inter', file: 'inter-cyrillic-wght-normal.woff2', covers: CYRILLIC_RANGE },
  { out: 'vollkorn-latin.woff2', pkg: '@fontsource-variable/vollkorn', file: 'vollkorn-latin-wght-normal.woff2', covers: PRINTABLE_ASCII },
  { out: 'vollkorn-cyrillic.woff2', pkg: '@fontsource-variable/vollkorn', file: 'vollkorn-cyrillic-wght-normal.woff2', covers: CYRILLIC_RANGE },
  { out: 'jbmono-latin.woff2', pkg: '@fontsource-variable/jetbrains-mono', file: 'jetbrains-mono-latin-wght-normal.woff2', covers: PRINTABLE_ASCII },
  {
    out: 'jbmono-cyrillic.woff2',
    pkg: '@fontsource-variable/jetbrains-mono',
    file: 'jetbrains-mono-cyrillic-wght-normal.woff2',
    covers: CYRILLIC_RANGE,
    // The typeface itself has no Ѐ Ѝ ѐ ѝ Ұ ұ; the browser takes them from the next font of
    // --font-mono. Russian text is unaffected. Any other gap still fails the build.
    knownGaps: [0x0400, 0x040d, 0x0450, 0x045d, 0x04b0, 0x04b1],
  },
];

function fail(message) {
  throw new Error(`pages build: ${message}`);
}

async function fontSource(font) {
  const pkgDir = path.dirname(require.resolve(`${font.pkg}/package.json`));
  return path.join(pkgDir, 'files', font.file);
}

/** Reads one font and checks that it maps every code point of its range. */
export async function checkedFont(font) {
  const src = await fontSource(font);
  const data = await fs.readFile(src);
  const covers = cmapCoverage(data);
  const gaps = new Set(font.knownGaps ?? []);
  const missing = rangeCodePoints(font.covers).filter((cp) => !covers(cp) && !gaps.has(cp));
  if (missing.length) {
    const list = missing.map((cp) => `U+${cp.toString(16).toUpperCase().padStart(4, '0')}`).join(', ');
    fail(`${font.pkg}/${font.file} (${font.out}) lacks ${list}`);
  }
  return data;
}

function checkHtml(name, html) {
  for (const m of html.matchAll(/<script\b([^>]*)>/gi)) {
    if (!/\bsrc\s*=/.test(m[1])) fail(`${name}: inline script`);
  }
  if (/<[a-z][^>]*\son[a-z]+\s*=/i.test(html)) fail(`${name}: inline event handler`);
}

async function checkImports(file, text) {
  for (const m of text.matchAll(/(?:\bfrom\s*|\bimport\s*\(?\s*)['"](\.{1,2}\/[^'"]+)['"]/g)) {
    const target = path.resolve(path.dirname(file), m[1]);
    try {
      await fs.access(target);
    } catch {
      fail(`${path.relative(root, file)} imports ${m[1]}, which does not exist`);
    }
  }
}

async function listScripts(folder) {
  const dir = path.join(here, folder);
  let names;
  try {
    names = await fs.readdir(dir);
  } catch {
    return [];
  }
  return names.filter((n) => n.endsWith('.js')).sort().map((n) => path.join(dir, n));
}

/** Builds into `outdir`, replacing only what the build owns there. Returns the files written. */
export async function build(outdir) {
  const written = [];
  const write = async (rel, data) => {
    const target = path.join(outdir, rel);
    await fs.mkdir(path.dirname(target), { recursive: true });
    await fs.writeFile(target, data);
    written.push(rel);
  };
  const fonts = await Promise.all(FONTS.map(async (font) => [font.out, await checkedFont(font)]));

  await fs.rm(path.join(outdir, 'assets'), { recursive: true, force: true });
  await fs.rm(path.join(outdir, 'fonts'), { recursive: true, force: true });

  const sharedCss = await fs.readFile(path.join(here, 'shared', 'shared.css'), 'utf8');
  for (const page of PAGES) {
    const html = await fs.readFile(path.join(here, page, `${page}.html`), 'utf8');
    checkHtml(`${page}.html`, html);
    await write(`${page}.html`, html);
    const css = await fs.readFile(path.join(here, page, `${page}.css`), 'utf8');
    await write(path.join('assets', `${page}.css`), `${sharedCss}\n${css}`);
  }
  for (const folder of SCRIPT_FOLDERS) {
    for (const file of await listScripts(folder)) {
      const text = await fs.readFile(file, 'utf8');
      await checkImports(file, text);
      await write(path.join('assets', folder, path.basename(file)), text);
    }
  }
  for (const [name, data] of fonts) await write(path.join('fonts', name), data);
  return written;
}

if (process.argv[1] && path.resolve(process.argv[1]) === path.resolve(import.meta.filename)) {
  const outdir = path.resolve(process.argv[2] ?? path.join(root, 'dist'));
  build(outdir).then(
    (files) => console.log(`pages: ${files.length} files written to ${outdir}`),
    (err) => {
      console.error(err.message);
      process.exitCode = 1;
    },
  );
}
