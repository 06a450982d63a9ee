// A pile's units and their summary, and the cut a paper edit makes of them.
//
//   node paper_edit.mjs --facts facts.json --doc program.json --units units.json --summary summary.txt
//   node paper_edit.mjs --doc program.json --units units.json --paper paper.json --out cut.json --done done.json
//
// Units: paper-edit.js's buildUnits over the facts (pile_facts.mjs's, with their descriptions)
// and the program, written to --units, and its summary to --summary; the answer counts the units
// and their kinds. Cut: assemble over the program, the paper edit and the unit table; the cut to
// --out and {"done","checked"} to --done; a refusal is passed on with its problems. The answer is
// one line after __PAPER_EDIT__: {"ok":true,"units","kinds"} or {"ok":true,"did","checked",
// "length_ms","clips","nominations","sounds_missed"}; {"ok":false,"refused","problems","error"}
// when the edit is refused; {"ok":false,"error"} on a failure.
import { writeFileSync, renameSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { answerLine, flag } from "./sidecar_cli.mjs";
import { isObj, loadShared, readJson } from "./paper_shared.mjs";

const MARKER = "__PAPER_EDIT__";
const { answer, fail } = answerLine(MARKER);
const { P } = loadShared(fail);

function writeWhole(path, text) {
  const tmp = join(dirname(path), `.${basename(path)}.${process.pid}.tmp`);
  writeFileSync(tmp, text, { mode: 0o600 });
  renameSync(tmp, path);
}

const docPath = flag("doc");
const unitsPath = flag("units");
if (!docPath || !unitsPath) fail("paper edit: give --doc and --units");
const doc = readJson(docPath, "program", fail);

const factsPath = flag("facts");
if (factsPath) {
  const summaryPath = flag("summary");
  if (!summaryPath) fail("paper edit: no --summary file");
  const facts = readJson(factsPath, "facts", fail);
  if (!isObj(facts) || !Array.isArray(facts.clips)) fail("paper edit: the facts hold no clips");
  const table = P.buildUnits({ doc, clips: facts.clips });
  const kinds = {};
  for (const u of table.units) kinds[u.kind] = (kinds[u.kind] || 0) + 1;
  writeWhole(unitsPath, JSON.stringify(table));
  writeWhole(summaryPath, P.summary(table));
  answer({ ok: true, units: table.units.length, kinds });
} else {
  const paperPath = flag("paper");
  const outPath = flag("out");
  const donePath = flag("done");
  if (!paperPath || !outPath || !donePath) fail("paper edit: give --paper, --out and --done");
  const table = readJson(unitsPath, "unit table", fail);
  const paper = readJson(paperPath, "paper edit", fail);
  const r = P.assemble(doc, paper, table);
  if (!r.ok) {
    answer({ ok: false, refused: r.refused, problems: Array.isArray(r.problems) ? r.problems : [], error: r.why });
  } else {
    writeWhole(outPath, JSON.stringify(r.doc));
    writeWhole(donePath, JSON.stringify({ done: r.done, checked: r.checked }));
    answer({
      ok: true,
      did: r.done,
      checked: r.checked,
      length_ms: r.length_ms,
      clips: r.doc.clips.length,
      nominations: r.nominations,
      sounds_missed: r.sounds_missed,
    });
  }
}
