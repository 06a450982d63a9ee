// The Studio as WebKitGTK lays it out: the page's markup and style sheets served from ui/ on
// 127.0.0.1 and laid out off screen under Xvfb by the system python3 (the engine the desktop
// window uses), at the window sizes a person uses, brought to the state they bring it to. A control
// is reachable when it lies inside the window and a press at its centre lands on it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeEnv, run } from './support/page_env.mjs';
import { HTML, loadStudio } from './support/studio_source.mjs';
import { serveUi, underDisplay } from './support/studio_kit.mjs';

// Each of `layouts` ({ width, height, setup, ids }) laid out in a window of its own, all in one
// engine under one display; their results in the same order.
async function layout(url, layouts) {
  const got = await underDisplay('layout_boxes.py', [url], JSON.stringify(layouts));
  assert.ok(Array.isArray(got) && got.length === layouts.length, `layout_boxes.py answered ${JSON.stringify(got).slice(0, 200)}`);
  return got;
}
async function withPage(fn) {
  const server = await serveUi();
  try {
    return await fn(`http://127.0.0.1:${server.address().port}/studio.html`);
  } finally {
    server.close();
  }
}
// The ids not reachable: outside the window, or under something else at their centre.
function unreachable(got) {
  assert.ok(got.boxes, got.error);
  const [vw, vh] = got.viewport;
  return Object.entries(got.boxes).filter(([, b]) => !b || !b.reached || b.box[0] < 0 || b.box[1] < 0 ||
    b.box[0] + b.box[2] > vw + 0.5 || b.box[1] + b.box[3] > vh + 0.5).map(([id, b]) => `${id} (${b ? b.on_top : 'missing'})`);
}

const TOP_BAR = ['backToEditor', 'projname', 'acctChip', 'goStart', 'playBtn', 'goEnd', 'newProjBtn', 'importBtn', 'autoMixBtn',
  'soundBtn', 'capStyleBtn', 'finishBtn', 'abBtn', 'numbersBtn', 'transcriptBtn', 'exportBtn', 'exportMoreBtn'];

test('every top-bar control stays reachable from 1440 px down to the smallest window, with The numbers shown', { timeout: 300000 }, async () => {
  await withPage(async (url) => {
    const states = [
      ['a fresh project', "document.getElementById('numbersBtn').classList.remove('hide');"],
      ['a long name, an address as the account, playing fast', "document.getElementById('numbersBtn').classList.remove('hide');" +
        "document.getElementById('projname').textContent = 'Episode 12: the long interview with Dana Morales';" +
        "document.querySelector('#acctChip .full').textContent = 'dana.morales@example.com';" +
        "document.getElementById('tc').textContent = '12:34.56'; document.getElementById('shuttleLbl').textContent = '-8x';"],
    ];
    const asked = [];
    for (const width of [1440, 1280, 1239, 1100, 1024, 960]) {
      for (const [name, setup] of states) {
        asked.push({ why: `${width} px, ${name}`, width, height: 800,
          setup: "document.getElementById('empty').classList.add('hide');" + setup, ids: TOP_BAR });
      }
    }
    const got = await layout(url, asked);
    asked.forEach((a, i) => assert.deepEqual(unreachable(got[i]), [], a.why));
  });
});

// The shortcut sheet's list as the page's own script fills it, as markup.
async function sheetRows() {
  const env = makeEnv({ url: 'marlow://localhost/studio.html', html: HTML, label: 'studio', answers: {
    kv_get: () => null, kv_put: () => null, surface_title_set: () => null, log_bridge_event: () => null,
    'plugin:event|listen': () => 1, 'plugin:webview|asset_loopback_base': 'http://127.0.0.1:4567/s3cret/' } });
  env.window.setInterval = () => 0;
  env.window.clearInterval = () => {};
  await loadStudio(env);
  run(env, 'window.__marlowShowShortcuts()');
  const esc = (t) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;');
  return env.document.getElementById('shortcutsGrid').childNodes.map((n) => (n.localName === 'h3'
    ? `<h3>${esc(n.textContent)}</h3>`
    : `<div class="keyrow"><kbd>${esc(n.childNodes[0].textContent)}</kbd><span>${esc(n.childNodes[1].textContent)}</span></div>`)).join('');
}
// The timeline's canvas takes the height the page's script gives it.
const SIZED = "document.getElementById('tlc').style.height = '220px'; document.getElementById('empty').classList.add('hide');";

test('the shortcut sheet fits the window: its list scrolls and Close stays in reach, down to the smallest window', { timeout: 300000 }, async () => {
  const grid = await sheetRows();
  await withPage(async (url) => {
    const setup = SIZED + `var g = document.getElementById('shortcutsGrid'); g.innerHTML = ${JSON.stringify(grid)};
      document.getElementById('shortcuts').classList.remove('hide');`;
    const sizes = [[1440, 900], [1024, 640]];
    const got = await layout(url, sizes.map(([width, height]) =>
      ({ width, height, setup, ids: ['shortcutsClose', 'shortcutsExportAudio', 'shortcutsGrid'] })));
    sizes.forEach(([w, h], i) => assert.deepEqual(unreachable(got[i]), [], `${w} x ${h}`));
  });
});

test('toasts stand clear of the transcript panel\'s Read and close buttons', { timeout: 300000 }, async () => {
  const toast = (text, sub) => `<div class="toast"><span class="mark">\u26a0</span>${text}<div class="sub">${sub}</div></div>`;
  const stack = [
    toast('Transcription failed: the speech model is not on this computer',
      'Marlow downloads it before the first transcription. Check the connection, then import the file again.'),
    toast('Marker at 0:59 \u2713', 'M again to take it off \u00b7 it ships in the exported timeline'),
    toast('Exported \u00b7 12 cuts \u00b7 38s', 'saved to Videos \u00b7 ffmpeg: captions 4.2s \u00b7 -14.2 LUFS, file peak -1.2 dBTP'),
  ].join('');
  await withPage(async (url) => {
    const setup = SIZED + `document.getElementById('toasts').innerHTML = ${JSON.stringify(stack)};`;
    const sizes = [[1440, 900], [1024, 640]];
    const got = await layout(url, sizes.map(([width, height]) => ({ width, height, setup, ids: ['readBtn', 'sideClose', 'toasts'] })));
    sizes.forEach(([w, h], i) => assert.deepEqual(unreachable(got[i]), [], `${w} x ${h}`));
  });
});

test('the brief field on the empty stage shows the whole of its own placeholder, down to the smallest window', { timeout: 300000 }, async () => {
  // A line of the placeholder's text in the field's own font and padding, beside it: the field is
  // at least that wide.
  const setup = `var i = document.getElementById('briefInput'); var cs = getComputedStyle(i);
    var s = document.createElement('span'); s.id = 'placeholderLine'; s.textContent = i.placeholder;
    ['fontFamily', 'fontSize', 'fontWeight', 'fontStyle', 'letterSpacing', 'paddingLeft', 'paddingRight',
     'borderLeftWidth', 'borderRightWidth', 'borderLeftStyle', 'borderRightStyle'].forEach(function (k) { s.style[k] = cs[k]; });
    s.style.position = 'fixed'; s.style.left = '0'; s.style.top = '0'; s.style.whiteSpace = 'pre';
    document.body.appendChild(s);`;
  await withPage(async (url) => {
    const sizes = [[1440, 900], [960, 600]];
    const all = await layout(url, sizes.map(([width, height]) => ({ width, height, setup, ids: ['briefInput', 'placeholderLine'] })));
    for (const [i, [w, h]] of sizes.entries()) {
      const got = all[i];
      assert.ok(got.boxes, got.error);
      const field = got.boxes.briefInput.box;
      const line = got.boxes.placeholderLine.box;
      assert.ok(line[2] > 100, 'the placeholder was measured');
      assert.ok(field[2] >= line[2], `${w} x ${h}: the field is ${field[2]} px, its placeholder needs ${line[2]} px`);
      assert.ok(field[0] >= 0 && field[0] + field[2] <= w, `${w} x ${h}: the field is inside the window`);
    }
  });
});
