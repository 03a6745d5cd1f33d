// offline_config.mjs: lays tests/offline_config.toml (every address on the maker's server
// emptied) over a configuration text a test wrote, so the engine it starts resolves no outside
// name. A key the test set in the same section stays as the test wrote it.
import fs from 'node:fs';
import path from 'node:path';

const FILE = path.join(import.meta.dirname, 'offline_config.toml');

/** Section → [key, line] pairs of the offline file. */
export function offlineSections() {
  const sections = new Map();
  let current = null;
  for (const raw of fs.readFileSync(FILE, 'utf8').split('\n')) {
    const line = raw.trim();
    if (!line || line.startsWith('#')) continue;
    const header = /^\[([a-z_]+)\]$/.exec(line);
    if (header) {
      current = header[1];
      if (!sections.has(current)) sections.set(current, []);
    } else if (current) {
      sections.get(current).push([line.split('=')[0].trim(), line]);
    }
  }
  return sections;
}

/** `text` (a config.local.toml) with every offline key its sections lack. */
export function withOffline(text = '') {
  let out = text;
  for (const [section, keys] of offlineSections()) {
    const header = new RegExp(`^\\[${section}\\][ \\t]*\\n`, 'm');
    const found = header.exec(out);
    if (!found) {
      const lines = keys.map(([, line]) => `${line}\n`).join('');
      out += `${out && !out.endsWith('\n') ? '\n' : ''}[${section}]\n${lines}`;
      continue;
    }
    // The section's body: up to the next header.
    const start = found.index + found[0].length;
    const next = out.slice(start).search(/^\[/m);
    const body = next < 0 ? out.slice(start) : out.slice(start, start + next);
    const missing = keys.filter(([key]) => !new RegExp(`^${key}\\s*=`, 'm').test(body));
    out = out.slice(0, start) + missing.map(([, line]) => `${line}\n`).join('') + out.slice(start);
  }
  return out;
}
