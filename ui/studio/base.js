// The Studio page's basics: the id counter, the small text and number helpers, the toasts and the
// window's own title and way back to the Editor.
import { invoke, NATIVE } from './native.js';

// Whether node is the element with this id or inside it.
export function within(node, id) {
  for (var n = node; n; n = n.parentNode) if (n.id === id) return true;
  return false;
}

// ---------------------------------------------------------------- ids

// One counter per page load, shared by every prefix ("a" assets, "c" clips, "tr" tracks).
export var uidCounter = 0;
var UID_MAX = 999999999;
export function uid(prefix) {
  uidCounter += 1;
  return String(prefix) + uidCounter;
}
// Moves the counter past every id of ours in a reopened document's text, so new ids never
// collide with its own. Ids longer than nine digits are not ours and are skipped.
uid.skipPast = function (text) {
  if (typeof text !== 'string') return uidCounter;
  var re = /"(?:a|c|tr)([0-9]{1,9})"/g;
  var m;
  var max = uidCounter;
  while ((m = re.exec(text))) {
    var n = Number(m[1]);
    if (n > max && n <= UID_MAX) max = n;
  }
  uidCounter = max;
  return uidCounter;
};

// ---------------------------------------------------------------- small helpers

export function $(id) { return document.getElementById(id); }
export function esc(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}
export function clamp(v, a, b) { return v < a ? a : v > b ? b : v; }
export function fmtTC(ms, frames) {
  var t = Number(ms);
  if (!isFinite(t) || t < 0) t = 0;
  var s = Math.floor(t / 1000);
  var out = Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
  if (frames) out += '<span class="fr">.' + String(Math.floor((t % 1000) / 10)).padStart(2, '0') + '</span>';
  return out;
}
export function show(el, on) { if (el) el.classList.toggle('hide', !on); }
// A count with its noun: "1 cut", "3 cuts".
export function counted(n, one, many) { return n + ' ' + (n === 1 ? one : many || one + 's'); }

// ---------------------------------------------------------------- toasts

export function toast(msg, opts) {
  opts = opts || {};
  var box = $('toasts');
  var el = document.createElement('div');
  el.className = 'toast';
  var head = document.createElement('div');
  var mark = document.createElement('span');
  mark.className = opts.busy ? 'spinner' : 'mark';
  if (opts.tick) mark.textContent = '\u2713';
  var text = document.createElement('span');
  text.textContent = String(msg);
  head.appendChild(mark);
  head.appendChild(text);
  el.appendChild(head);
  var subEl = null;
  function setSub(s) {
    if (!subEl) {
      subEl = document.createElement('div');
      subEl.className = 'sub';
      el.appendChild(subEl);
    }
    subEl.textContent = String(s);
  }
  if (opts.sub) setSub(opts.sub);
  if (box) box.appendChild(el);
  var timer = null;
  var gone = false;
  var unbind = opts.busy && !opts.ownSub ? bindNativeLine(setSub) : function () {};
  function remove() {
    if (gone) return;
    gone = true;
    unbind();
    if (timer !== null) clearTimeout(timer);
    if (el.parentNode) el.parentNode.removeChild(el);
  }
  function later(ms) {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(function () {
      el.classList.add('fade');
      timer = setTimeout(remove, 350);
    }, ms);
  }
  if (!opts.busy) later(opts.ms || 3200);
  return {
    el: el,
    done: function (m, s) {
      unbind();
      mark.className = 'mark';
      mark.textContent = '\u2713';
      if (m !== undefined) text.textContent = String(m);
      if (s !== undefined) setSub(s);
      later(3600);
    },
    fail: function (m, s) {
      unbind();
      mark.className = 'mark';
      mark.textContent = '\u26a0';
      if (m !== undefined) text.textContent = String(m);
      if (s !== undefined) setSub(s);
      later(5200);
    },
    sub: setSub,
    remove: remove
  };
}

// While native children run, a busy toast's second line is the tracker's one-line account of
// them, checked on every tracker change and every 500 ms so the elapsed seconds keep moving.
function bindNativeLine(setSub) {
  if (!NATIVE) return function () {};
  var last = null;
  var live = true;
  var timer = null;
  function check() {
    if (!live) return;
    var line = '';
    try { line = NATIVE.running() ? NATIVE.line() : ''; } catch (e) { line = ''; }
    if (line && line !== last) {
      last = line;
      setSub(line);
    }
  }
  function beat() {
    if (!live) return;
    check();
    timer = setTimeout(beat, 500);
  }
  var off = NATIVE.on(check);
  beat();
  return function () {
    live = false;
    if (timer !== null) clearTimeout(timer);
    try { off(); } catch (e) { /* ignored */ }
  };
}

// ---------------------------------------------------------------- window

export function setProjectLabel(name) {
  var n = String(name === undefined || name === null ? '' : name).trim();
  var chip = $('projname');
  if (chip) chip.textContent = n || 'Untitled';
  invoke('surface_title_set', { project: n || null }).catch(function () {});
}

export function returnToEditor() {
  return invoke('plugin:window|unminimize', { label: 'main' }).catch(function () {}).then(function () {
    return invoke('plugin:window|set_focus', { label: 'main' });
  }).then(function () { return true; }, function () {
    toast('The Editor window is not open', { sub: 'Quit and reopen Marlow to get it back' });
    return false;
  });
}

// ---------------------------------------------------------------- calls into later files

// A file never imports the files that build on it (that would be a cycle), so its few calls into
// them go through a table it owns: `export var xCalls = callsInto('studio/x.js', ['a', 'b'])`, then
// `xCalls.a()`.
// The file that does `a` registers it as it loads, `xCalls.by({ a: a })`, so each registration
// sits beside the function and no file lists another's. A call before its file registered it, a
// name that is not one of the table's or a second registration stops with a sentence naming it.
var callTables = [];
export function callsInto(owner, names) {
  var fns = Object.create(null);
  var calls = {};
  names.forEach(function (n) {
    calls[n] = function () {
      if (!fns[n]) throw new Error(owner + ': ' + n + ' was called before the file that does it loaded');
      return fns[n].apply(null, arguments);
    };
  });
  calls.by = function (given) {
    Object.keys(given).forEach(function (n) {
      if (names.indexOf(n) === -1) throw new Error(owner + ': ' + n + ' is not one of its calls');
      if (fns[n]) throw new Error(owner + ': ' + n + ' is registered twice');
      if (typeof given[n] !== 'function') throw new Error(owner + ': ' + n + ' was registered without its function');
      fns[n] = given[n];
    });
  };
  callTables.push({ owner: owner, names: names, fns: fns });
  return Object.freeze(calls);
}
// The calls no file has registered yet, as "studio/x.js: a" (main.js, loading last, wants none).
export function callsNotRegistered() {
  var out = [];
  callTables.forEach(function (t) {
    t.names.forEach(function (n) { if (!t.fns[n]) out.push(t.owner + ': ' + n); });
  });
  return out;
}
