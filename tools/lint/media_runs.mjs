// The tests' media check: under tests/, only tests/support/testkit.cpp starts ffmpeg or ffprobe.
// Every C++ test makes and reads its media through testkit (ffmpeg, run_ffmpeg, run_ffprobe,
// ffprobe_text, probe, decoded_samples), so how the programs are found, kept quiet and told
// apart when they fail stays written once. This refuses, in any other C++ file under tests/:
//   - an argument list that starts with the program: {"ffmpeg", "-i", ...}, {"ffprobe", args},
//     or {ffmpeg_path, "-v", ...} (a name that holds the program's, then an option);
//   - a command whose program is named so: .program = "ffprobe", cmd.program = ffmpeg;
//   - a command line for a shell that runs either program ("ffmpeg -i ...", "... && ffprobe x").
// Naming the programs otherwise stays free: a list of tool names for the code under test
// ({"ffmpeg", "ffprobe"}), a variable's value (rt.ffmpeg = "ffmpeg"), comments.
// Run by the lint test (tests/lint); `node tools/lint/media_runs.mjs` runs it by hand.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { filesUnder } from './tree_files.mjs';

export const TESTKIT = 'tests/support/testkit.cpp';
const SOURCE = /\.(cpp|hpp|h|cc)$/;
const PROGRAM = /^(ffmpeg|ffprobe)$/;
const PROGRAM_NAME = /ff(mpeg|probe)/i;
const SHELL_LINE = /(^|[;&|(`]\s*|\bexec\s+|\$\(\s*)(ffmpeg|ffprobe)\s+[-'"$/]/;
const RUN = 'runs ffmpeg or ffprobe by hand; make and read media through testkit (support/testkit.hpp)';

// The tokens of a C++ source: strings (their text), names, numbers and single punctuation marks,
// each with its line; comments and character literals are passed over.
export function tokens(source) {
  const out = [];
  let line = 1;
  let i = 0;
  const n = source.length;
  const advance = (to) => {
    for (let k = i; k < to; ++k) if (source[k] === '\n') ++line;
    i = to;
  };
  while (i < n) {
    const c = source[i];
    if (c === '\n' || c === ' ' || c === '\t' || c === '\r' || c === '\f' || c === '\v') {
      advance(i + 1);
    } else if (source.startsWith('//', i)) {
      const end = source.indexOf('\n', i);
      advance(end < 0 ? n : end);
    } else if (source.startsWith('/*', i)) {
      const end = source.indexOf('*/', i + 2);
      advance(end < 0 ? n : end + 2);
    } else if (/[A-Za-z_]/.test(c)) {
      let k = i;
      while (k < n && /[A-Za-z0-9_]/.test(source[k])) ++k;
      const word = source.slice(i, k);
      // A raw string: R"delim( ... )delim", with any encoding prefix.
      if (/^(u8|u|U|L)?R$/.test(word) && source[k] === '"') {
        const open = source.indexOf('(', k);
        const delim = source.slice(k + 1, open);
        const close = source.indexOf(`)${delim}"`, open);
        const end = close < 0 ? n : close + delim.length + 2;
        out.push({ kind: 'string', text: source.slice(open + 1, close < 0 ? n : close), line });
        advance(end);
      } else if (/^(u8|u|U|L)$/.test(word) && (source[k] === '"' || source[k] === "'")) {
        advance(k);
      } else {
        out.push({ kind: 'name', text: word, line });
        advance(k);
      }
    } else if (c === '"' || c === "'") {
      let k = i + 1;
      let text = '';
      while (k < n && source[k] !== c && source[k] !== '\n') {
        if (source[k] === '\\' && k + 1 < n) {
          text += source.slice(k, k + 2);
          k += 2;
        } else {
          text += source[k++];
        }
      }
      if (c === '"') out.push({ kind: 'string', text, line });
      advance(Math.min(k + 1, n));
    } else if (/[0-9]/.test(c)) {
      let k = i;
      while (k < n && /[A-Za-z0-9_.']/.test(source[k])) ++k;
      out.push({ kind: 'number', text: source.slice(i, k), line });
      advance(k);
    } else {
      out.push({ kind: 'mark', text: c, line });
      advance(i + 1);
    }
  }
  return out;
}

// The problems of one file, `name` being its path from the tree's root.
export function checkSource(name, source) {
  if (name === TESTKIT) return [];
  const t = tokens(source);
  const problems = [];
  const at = (token) => problems.push(`${name}:${token.line} ${RUN}`);
  const isProgram = (tk) => tk && tk.kind === 'string' && PROGRAM.test(tk.text);
  const namesProgram = (tk) => tk && tk.kind === 'name' && PROGRAM_NAME.test(tk.text);
  const option = (tk) => tk && tk.kind === 'string' && tk.text.startsWith('-');
  for (let k = 0; k < t.length; ++k) {
    const [open, first, comma, next] = [t[k], t[k + 1], t[k + 2], t[k + 3]];
    if (open.kind === 'mark' && open.text === '{' && comma && comma.kind === 'mark' && comma.text === ',') {
      // The program, then an option or a list of them; or a name holding the program, then an option.
      if (isProgram(first) && (option(next) || (next && next.kind === 'name'))) at(first);
      else if (namesProgram(first) && option(next)) at(first);
    }
    if (open.kind === 'name' && open.text === 'program' && first && first.kind === 'mark' && first.text === '=') {
      if (isProgram(comma) || namesProgram(comma)) at(comma);
    }
    if (open.kind === 'string' && SHELL_LINE.test(open.text)) at(open);
  }
  return problems;
}

// The C++ files under tests/, as paths from the root.
export function testFiles(root) {
  return filesUnder(root, ['tests'], SOURCE);
}

export function checkTree(root) {
  return testFiles(root).flatMap((f) => checkSource(f, fs.readFileSync(path.join(root, f), 'utf8')));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
  const problems = checkTree(root);
  for (const p of problems) console.error(p);
  process.exit(problems.length ? 1 : 0);
}
