#!/usr/bin/env node
// glyph_boxes.mjs: finds the boxes a font draws for a character it lacks (its missing glyph)
// in screenshots. Usage: node tests/e2e/glyph_boxes.mjs FILE.png...; prints each box found
// ("FILE: box 4x12 at 131,388") and exits 1 when there is one, 2 when a file cannot be read.
//
// A missing glyph is a sharp-cornered upright rectangle, filled (Inter draws one with
// "NOGLYPH" cut out) or hollow (DejaVu), as tall as the font's ascent plus descent: a blob
// of ink, glyph-sized and at least 1.4 times as tall as wide, whose four edges are ink from
// corner to corner. Text has no such glyph: "I", "l" and "1" are one or two pixels wide, "П"
// and "Ш" are open on one side, and rounded bars and icons lose their corners.
import { execFileSync } from 'node:child_process';

const INK_CONTRAST = 48; // grey levels away from the local background
const TILE = 16; // px; the background of a pixel is the commonest grey of the 3x3 tiles around it
const MIN_HEIGHT = 8;
const MAX_HEIGHT = 80;
const MIN_WIDTH = 3;
const MIN_TALL = 1.4;
const MAX_TALL = 4.5;
const EDGE_INK = 0.9; // share of an edge's pixels that must be ink
const FAINT = 0.75; // an inside pixel this much fainter than the box's ink is a hole in its fill
const MIN_HOLES = 0.1; // a box with fewer holes is a solid bar (a logo's, a caret), not a glyph

/** Grey levels of one PNG and, per pixel, its distance from the local background. */
function contrastMap(file) {
  const size = execFileSync('identify', ['-format', '%w %h', `${file}[0]`], { encoding: 'utf8' });
  const [width, height] = size.trim().split(' ').map(Number);
  const grey = execFileSync('convert', [`${file}[0]`, '-colorspace', 'Gray', '-depth', '8', 'gray:-'], { maxBuffer: 1 << 28 });
  if (grey.length !== width * height) throw new Error(`${file}: ${grey.length} bytes for ${width}x${height}`);
  const tx = Math.ceil(width / TILE), ty = Math.ceil(height / TILE);
  const hist = new Uint32Array(tx * ty * 64); // 4 grey levels a bin
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) hist[((((y / TILE) | 0) * tx + ((x / TILE) | 0)) << 6) + (grey[y * width + x] >> 2)]++;
  }
  const background = new Uint8Array(tx * ty);
  const sum = new Uint32Array(64);
  for (let j = 0; j < ty; j++) {
    for (let i = 0; i < tx; i++) {
      sum.fill(0);
      for (let v = Math.max(0, j - 1); v <= Math.min(ty - 1, j + 1); v++) {
        for (let u = Math.max(0, i - 1); u <= Math.min(tx - 1, i + 1); u++) {
          const base = (v * tx + u) << 6;
          for (let b = 0; b < 64; b++) sum[b] += hist[base + b];
        }
      }
      let best = 0;
      for (let b = 1; b < 64; b++) if (sum[b] > sum[best]) best = b;
      background[j * tx + i] = best * 4 + 2;
    }
  }
  const contrast = new Uint8Array(width * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      contrast[y * width + x] = Math.abs(grey[y * width + x] - background[((y / TILE) | 0) * tx + ((x / TILE) | 0)]);
    }
  }
  const ink = new Uint8Array(width * height);
  for (let i = 0; i < ink.length; i++) ink[i] = contrast[i] >= INK_CONTRAST ? 1 : 0;
  return { width, height, contrast, ink };
}

/** Bounding boxes of the 8-connected blobs of ink. */
function blobs({ width, height, ink }) {
  const seen = new Uint8Array(ink.length);
  const stack = new Int32Array(ink.length);
  const out = [];
  for (let start = 0; start < ink.length; start++) {
    if (!ink[start] || seen[start]) continue;
    let top = 0;
    stack[top++] = start;
    seen[start] = 1;
    let x0 = width, y0 = height, x1 = -1, y1 = -1;
    while (top) {
      const p = stack[--top];
      const x = p % width, y = (p - x) / width;
      if (x < x0) x0 = x;
      if (x > x1) x1 = x;
      if (y < y0) y0 = y;
      if (y > y1) y1 = y;
      for (let dy = -1; dy <= 1; dy++) {
        const ny = y + dy;
        if (ny < 0 || ny >= height) continue;
        for (let dx = -1; dx <= 1; dx++) {
          const nx = x + dx;
          if (nx < 0 || nx >= width) continue;
          const q = ny * width + nx;
          if (ink[q] && !seen[q]) {
            seen[q] = 1;
            stack[top++] = q;
          }
        }
      }
    }
    out.push({ x: x0, y: y0, w: x1 - x0 + 1, h: y1 - y0 + 1 });
  }
  return out;
}

const lineInk = ({ width, ink }, x0, y0, dx, dy, n) => {
  let count = 0;
  for (let k = 0; k < n; k++) count += ink[(y0 + k * dy) * width + x0 + k * dx];
  return count / n >= EDGE_INK;
};

/**
 * The box's rectangle when its four edges are ink; a glyph drawn at a fraction of a pixel
 * blurs its outer line, so each edge may sit one pixel inside the blob.
 */
function inkedFrame(map, b) {
  let { x, y, w, h } = b;
  if (!lineInk(map, x, y, 0, 1, h)) { x++; w--; }
  if (w < MIN_WIDTH || !lineInk(map, x, y, 0, 1, h)) return null;
  if (!lineInk(map, x + w - 1, y, 0, 1, h)) w--;
  if (w < MIN_WIDTH || !lineInk(map, x + w - 1, y, 0, 1, h)) return null;
  if (!lineInk(map, x, y, 1, 0, w)) { y++; h--; }
  if (!lineInk(map, x, y, 1, 0, w)) return null;
  if (!lineInk(map, x, y + h - 1, 1, 0, w)) h--;
  if (!lineInk(map, x, y + h - 1, 1, 0, w)) return null;
  return { x, y, w, h };
}

/** Whether the inside of a frame is hollow or cut through, not one solid fill. */
function hasHoles({ width, contrast }, f) {
  const values = [];
  for (let y = f.y; y < f.y + f.h; y++) for (let x = f.x; x < f.x + f.w; x++) values.push(contrast[y * width + x]);
  values.sort((a, b) => a - b);
  const faint = values[Math.floor(values.length * 0.9)] * FAINT;
  let holes = 0, inside = 0;
  for (let y = f.y + 1; y < f.y + f.h - 1; y++) {
    for (let x = f.x + 1; x < f.x + f.w - 1; x++, inside++) holes += contrast[y * width + x] < faint ? 1 : 0;
  }
  return inside > 0 && holes / inside >= MIN_HOLES;
}

/** The missing-glyph boxes of one screenshot, as {x, y, w, h}. */
export function glyphBoxes(file) {
  const map = contrastMap(file);
  const boxes = [];
  for (const b of blobs(map)) {
    if (b.h < MIN_HEIGHT || b.h > MAX_HEIGHT + 1 || b.w < MIN_WIDTH) continue;
    const f = inkedFrame(map, b);
    if (!f || f.h < MIN_HEIGHT || f.h / f.w < MIN_TALL || f.h / f.w > MAX_TALL) continue;
    if (hasHoles(map, f)) boxes.push(f);
  }
  return boxes;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  let found = 0;
  for (const file of process.argv.slice(2)) {
    let boxes;
    try {
      boxes = glyphBoxes(file);
    } catch (e) {
      console.error(`${file}: ${e.message}`);
      process.exit(2);
    }
    for (const b of boxes) console.log(`${file}: box ${b.w}x${b.h} at ${b.x},${b.y}`);
    found += boxes.length;
  }
  process.exit(found ? 1 : 0);
}
