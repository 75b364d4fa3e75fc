// Prints the two size figures of the built page and flags any over its budget:
// all of dist/ brotli-compressed file by file, and the script bundle as served.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync } from 'node:zlib';

const DIST = fileURLToPath(new URL('../../dist', import.meta.url));
const COMPRESSED_BUDGET = 69671;
const BUNDLE_BUDGET = 219564;

function* files(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* files(path);
    else yield path;
  }
}

let served = 0;
let compressed = 0;
let bundle = 0;
for (const path of files(DIST)) {
  const bytes = readFileSync(path);
  const packed = brotliCompressSync(bytes).length;
  const name = `/${relative(DIST, path).split('\\').join('/')}`;
  console.log(`  ${name.padEnd(36)} ${String(bytes.length).padStart(8)} served ${String(packed).padStart(7)} brotli`);
  served += bytes.length;
  compressed += packed;
  if (/^\/assets\/.*\.js$/.test(name)) bundle += bytes.length;
}

console.log(`dist brotli total: ${compressed} bytes (budget ${COMPRESSED_BUDGET}), served ${served} bytes`);
console.log(`script bundle: ${bundle} bytes (budget ${BUNDLE_BUDGET})`);
if (compressed > COMPRESSED_BUDGET || bundle > BUNDLE_BUDGET) {
  console.warn('WARNING: the page is over its size budget');
}
