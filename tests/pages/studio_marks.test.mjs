// The Studio's transport marks as WebKitGTK draws them: the page's markup and style sheets are
// served from ui/ on 127.0.0.1, drawn off screen under Xvfb by the system python3 (the engine the
// desktop window uses), and the go-to-start and go-to-end buttons are read back pixel by pixel.
// None of the page's own faces carries the skip glyphs, so a button that asks a face for them
// draws a missing-glyph box instead of a mark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serveUi, underDisplay } from './support/studio_kit.mjs';

const snap = (url, ids) => underDisplay('snap_elements.py', [url, ...ids]);

// The mark's ink: pixels nearer the brightest grey than the button's fill, the largest group of
// touching ones (whatever else of the page overlaps the button's box is left out), cut to its box.
function inkOf(grey) {
  const flat = grey.flat().sort((a, b) => a - b);
  const fill = flat[Math.floor(flat.length / 2)];
  const top = flat[flat.length - 1];
  const bright = grey.map((row) => row.map((g) => top - fill > 60 && g > (fill + top) / 2));
  const group = grey.map((row) => row.map(() => 0));
  let best = { n: 0, id: 0 };
  let id = 0;
  bright.forEach((row, y0) => row.forEach((on, x0) => {
    if (!on || group[y0][x0]) return;
    id++;
    let n = 0;
    const todo = [[y0, x0]];
    group[y0][x0] = id;
    while (todo.length) {
      const [y, x] = todo.pop();
      n++;
      for (let dy = -1; dy <= 1; dy++) {
        for (let dx = -1; dx <= 1; dx++) {
          const yy = y + dy;
          const xx = x + dx;
          if (bright[yy] && bright[yy][xx] && !group[yy][xx]) { group[yy][xx] = id; todo.push([yy, xx]); }
        }
      }
    }
    if (n > best.n) best = { n, id };
  }));
  if (!best.n) return { count: 0, rows: [] };
  const mask = group.map((row) => row.map((g) => g === best.id));
  const ys = mask.map((row, y) => (row.some(Boolean) ? y : -1)).filter((y) => y >= 0);
  const xs = mask[0].map((_, x) => (mask.some((row) => row[x]) ? x : -1)).filter((x) => x >= 0);
  const rows = mask.slice(ys[0], ys.at(-1) + 1).map((row) => row.slice(xs[0], xs.at(-1) + 1));
  return { count: best.n, rows };
}
const mirror = (rows) => rows.map((row) => row.slice().reverse());
// Shared ink over all ink of two masks of one size (0 when the sizes differ).
function overlap(a, b) {
  if (a.length !== b.length || a[0].length !== b[0].length) return 0;
  let both = 0;
  let either = 0;
  a.forEach((row, y) => row.forEach((v, x) => { if (v && b[y][x]) both++; if (v || b[y][x]) either++; }));
  return either ? both / either : 0;
}
const share = (row) => row.filter(Boolean).length / row.length;

test('the go-to-start and go-to-end buttons draw their marks, not missing-glyph boxes', { timeout: 180000 }, async () => {
  const server = await serveUi();
  try {
    const url = `http://127.0.0.1:${server.address().port}/studio.html`;
    const got = await snap(url, ['goStart', 'goEnd']);
    assert.ok(got.elements, got.error);
    const start = inkOf(got.elements.goStart.grey);
    const end = inkOf(got.elements.goEnd.grey);
    for (const [name, ink] of [['goStart', start], ['goEnd', end]]) {
      assert.ok(ink.count >= 30, `${name} draws next to nothing (${ink.count} pixels)`);
      const rows = ink.rows;
      const middle = Math.max(...rows.slice(Math.floor(rows.length / 3), Math.ceil((2 * rows.length) / 3)).map(share));
      // A skip mark is a bar and two arrow heads: solid across its middle, open along its top and
      // bottom edges. A missing-glyph box is the other way round.
      assert.ok(middle >= 0.8, `${name}: no row across its middle is solid (${middle.toFixed(2)})`);
      assert.ok(share(rows[0]) <= 0.5 && share(rows.at(-1)) <= 0.5,
        `${name}: its top or bottom edge is a solid line, as a box's is`);
    }
    // The two marks point opposite ways: neither reads the same in a mirror, each is the other's.
    // The two marks point opposite ways: the go-to-end mark is the go-to-start mark turned round,
    // and clearly more like that than like the go-to-start mark itself.
    const turned = overlap(mirror(start.rows), end.rows);
    const same = overlap(start.rows, end.rows);
    assert.ok(turned >= 0.85, `the go-to-end mark is not the go-to-start mark turned round (${turned.toFixed(2)})`);
    assert.ok(turned - same >= 0.1, `the two marks point the same way (${same.toFixed(2)} against ${turned.toFixed(2)} turned)`);
  } finally {
    server.close();
  }
});
