// Answers of native commands recorded from the real program (tests/fixtures/native-answers/; the
// native tests make them and hold every fresh answer to their shape, tests/support/
// recorded_answers.hpp). A page test feeds a page what the command sends: the recording as it
// is, or with the values its case needs written over it (the recording's keys stay).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

// The recorded answer of `name` ("machine_profile", "export_reveal.rejected"), as the page receives it.
export function recordedAnswer(name) {
  return JSON.parse(fs.readFileSync(path.join(root, 'tests/fixtures/native-answers', `${name}.json`), 'utf8'));
}

// The JSON text a command answers with (the page parses it), as the object it holds.
export function recordedDocument(name) {
  const answer = recordedAnswer(name);
  return typeof answer === 'string' ? JSON.parse(answer) : answer;
}
