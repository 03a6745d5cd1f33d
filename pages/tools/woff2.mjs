// woff2.mjs: reads the character map of a WOFF2 font file, so the build can check that a
// subset file covers the code points its @font-face promises.
// Only what that needs: the table directory, the Brotli stream, the 'cmap' table (formats 4
// and 12). Throws an Error naming the fault on anything that is not a plain WOFF2 font.
import { brotliDecompressSync } from 'node:zlib';

// The WOFF2 known-table list; a flags value below 63 indexes it.
const KNOWN_TAGS = [
  'cmap', 'head', 'hhea', 'hmtx', 'maxp', 'name', 'OS/2', 'post', 'cvt ', 'fpgm', 'glyf', 'loca', 'prep',
  'CFF ', 'VORG', 'EBDT', 'EBLC', 'gasp', 'hdmx', 'kern', 'LTSH', 'PCLT', 'VDMX', 'vhea', 'vmtx', 'BASE',
  'GDEF', 'GPOS', 'GSUB', 'EBSC', 'JSTF', 'MATH', 'CBDT', 'CBLC', 'COLR', 'CPAL', 'SVG ', 'sbix', 'acnt',
  'avar', 'bdat', 'bloc', 'bsln', 'cvar', 'fdsc', 'feat', 'fmtx', 'fvar', 'gvar', 'hsty', 'just', 'lcar',
  'mort', 'morx', 'opbd', 'prop', 'trak', 'Zapf', 'Silf', 'Glat', 'Gloc', 'Feat', 'Sill',
];

function readBase128(buf, at) {
  let value = 0;
  for (let i = 0; i < 5; i++) {
    const byte = buf[at.pos++];
    if (i === 0 && byte === 0x80) throw new Error('woff2: leading zero in UIntBase128');
    value = value * 128 + (byte & 0x7f);
    if ((byte & 0x80) === 0) return value;
  }
  throw new Error('woff2: UIntBase128 longer than 5 bytes');
}

/** The decompressed tables of a WOFF2 file: Map tag -> Buffer (transformed tables as stored). */
export function woff2Tables(buf) {
  if (buf.toString('latin1', 0, 4) !== 'wOF2') throw new Error('woff2: bad signature');
  if (buf.toString('latin1', 4, 8) === 'ttcf') throw new Error('woff2: font collections are not read');
  const numTables = buf.readUInt16BE(12);
  const compressedSize = buf.readUInt32BE(20);
  const at = { pos: 48 };
  const entries = [];
  for (let i = 0; i < numTables; i++) {
    const flags = buf[at.pos++];
    let tag;
    if ((flags & 0x3f) === 0x3f) {
      tag = buf.toString('latin1', at.pos, at.pos + 4);
      at.pos += 4;
    } else {
      tag = KNOWN_TAGS[flags & 0x3f];
    }
    const version = flags >> 6;
    const origLength = readBase128(buf, at);
    // glyf and loca are transformed at version 0; every other table at any other version.
    const transformed = tag === 'glyf' || tag === 'loca' ? version === 0 : version !== 0;
    const length = transformed ? readBase128(buf, at) : origLength;
    entries.push({ tag, length });
  }
  const stream = brotliDecompressSync(buf.subarray(at.pos, at.pos + compressedSize));
  const tables = new Map();
  let offset = 0;
  for (const { tag, length } of entries) {
    tables.set(tag, stream.subarray(offset, offset + length));
    offset += length;
  }
  if (offset > stream.length) throw new Error('woff2: table data shorter than its directory');
  return tables;
}

function format4Covers(t, cp) {
  if (cp > 0xffff) return false;
  const segX2 = t.readUInt16BE(6);
  const ends = 14;
  const starts = ends + segX2 + 2;
  const deltas = starts + segX2;
  const ranges = deltas + segX2;
  for (let s = 0; s < segX2; s += 2) {
    if (cp > t.readUInt16BE(ends + s)) continue;
    const start = t.readUInt16BE(starts + s);
    if (cp < start) return false;
    const delta = t.readInt16BE(deltas + s);
    const rangeOffset = t.readUInt16BE(ranges + s);
    if (rangeOffset === 0) return ((cp + delta) & 0xffff) !== 0;
    const glyph = t.readUInt16BE(ranges + s + rangeOffset + 2 * (cp - start));
    return glyph !== 0 && ((glyph + delta) & 0xffff) !== 0;
  }
  return false;
}

function format12Covers(t, cp) {
  const groups = t.readUInt32BE(12);
  for (let g = 0; g < groups; g++) {
    const base = 16 + 12 * g;
    const first = t.readUInt32BE(base);
    const last = t.readUInt32BE(base + 4);
    if (cp >= first && cp <= last) return t.readUInt32BE(base + 8) + (cp - first) !== 0;
  }
  return false;
}

/** A function telling whether the font maps a code point to a real glyph (Unicode subtables). */
export function cmapCoverage(buf) {
  const cmap = woff2Tables(buf).get('cmap');
  if (!cmap) throw new Error('woff2: no cmap table');
  const count = cmap.readUInt16BE(2);
  let best = null;
  for (let i = 0; i < count; i++) {
    const platform = cmap.readUInt16BE(4 + 8 * i);
    const encoding = cmap.readUInt16BE(6 + 8 * i);
    const offset = cmap.readUInt32BE(8 + 8 * i);
    const sub = cmap.subarray(offset);
    const format = sub.readUInt16BE(0);
    const unicode = platform === 0 || (platform === 3 && (encoding === 1 || encoding === 10));
    if (!unicode || (format !== 4 && format !== 12)) continue;
    if (!best || (format === 12 && best.format === 4)) best = { format, sub };
  }
  if (!best) throw new Error('woff2: no Unicode cmap subtable of format 4 or 12');
  return best.format === 12 ? (cp) => format12Covers(best.sub, cp) : (cp) => format4Covers(best.sub, cp);
}

/** Code points of a unicode-range text such as "U+0301, U+0400-045F". */
export function rangeCodePoints(range) {
  const out = [];
  for (const part of range.split(',')) {
    const m = /^\s*U\+([0-9A-F]+)(?:-([0-9A-F]+))?\s*$/i.exec(part);
    if (!m) throw new Error(`bad unicode-range part: ${part}`);
    const first = parseInt(m[1], 16);
    const last = m[2] ? parseInt(m[2], 16) : first;
    for (let cp = first; cp <= last; cp++) out.push(cp);
  }
  return out;
}
