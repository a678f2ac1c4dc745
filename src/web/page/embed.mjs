// Writes the bundled page's files as a C++ source: one table of path,
// content type and bytes that the program's web server looks requests up
// in. Usage: node embed.mjs OUTPUT.cpp DIRECTORY FILE...
import { readFileSync, writeFileSync, renameSync } from 'node:fs';
import { basename, extname, join } from 'node:path';

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
};

const [output, directory, ...files] = process.argv.slice(2);
if (!output || !directory || files.length === 0) {
  console.error('usage: node embed.mjs OUTPUT.cpp DIRECTORY FILE...');
  process.exit(2);
}

const parts = [
  '// Generated from the bundled web page at build time; do not edit.',
  '#include "WebFile.h"',
  '',
  'namespace {',
];
const entries = [];
files.forEach((file, n) => {
  const type = CONTENT_TYPES[extname(file)];
  if (!type) {
    console.error(`embed.mjs: no content type for ${file}`);
    process.exit(1);
  }
  const bytes = readFileSync(join(directory, file));
  const lines = [];
  for (let i = 0; i < bytes.length; i += 24) {
    lines.push(`  ${Array.from(bytes.subarray(i, i + 24)).join(',')},`);
  }
  // One byte more than the file: a zero, so an empty file is no empty array
  // and text files can be read as C strings too; size leaves it out.
  parts.push(`const unsigned char file${n}[] = {`, ...lines, '  0};');
  entries.push(`  {"/${basename(file)}", "${type}", file${n}, ${bytes.length}u},`);
});
parts.push('}  // namespace', '', 'const WebFile webPageFiles[] = {', ...entries, '};',
  'const std::size_t webPageFileCount = sizeof webPageFiles / sizeof webPageFiles[0];', '');

// Written aside and renamed, so a failed run leaves no half a source.
writeFileSync(`${output}.tmp`, parts.join('\n'));
renameSync(`${output}.tmp`, output);
