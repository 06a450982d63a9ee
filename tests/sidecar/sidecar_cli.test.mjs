// The sidecars' flag reading as the program calls them: values that begin with a dash or are
// spelled like another flag, flags given twice or without a value, and switches beside values.
import assert from "node:assert/strict";
import test from "node:test";

import { flag, hasFlag } from "../../sidecar/sidecar_cli.mjs";

test("a flag's value is the word after it, whatever it is", () => {
  const rows = [
    { args: ["--out", "-i x.json"], name: "out", want: "-i x.json" },
    { args: ["--out", "--files"], name: "out", want: "--files" },
    { args: ["--out", "a.json", "--out", "b.json"], name: "out", want: "a.json" },
    { args: ["--files", "a.mp4", "--out"], name: "out", want: null },
    { args: ["--files", "a.mp4"], name: "out", want: null },
    { args: ["--out", "line\nbreak", "--plan-only"], name: "out", want: "line\nbreak" },
    // A brief that says --out is the brief's, when the script names its valued flags.
    { args: ["--brief", "--out", "--out", "real.json"], name: "out", valued: ["brief"], want: "real.json" },
  ];
  for (const { args, name, valued = [], want } of rows) assert.equal(flag(name, valued, args), want, JSON.stringify(args));
});

test("a switch stands on its own, never as another flag's value", () => {
  const valued = ["out", "brief"];
  assert.equal(hasFlag("plan-only", valued, ["--out", "x", "--plan-only"]), true);
  assert.equal(hasFlag("plan-only", valued, ["--brief", "--plan-only", "--out", "x"]), false);
  assert.equal(hasFlag("plan-only", valued, ["--plan-only-not"]), false);
  assert.equal(hasFlag("plan-only", valued, []), false);
});
