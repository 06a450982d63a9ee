// The page's frame: progress, settings and the mode pill, the account and the drawer, the setup
// card and the asset twin's address.
import '../os-drop.js';
import '../session-ui.js';
import { $, esc, invoke, KV_NS, noop, obj, show, str, toast } from './base.js';

// ------------------------------------------------------------------ settings and mode

export var cfg = { cloud: false, powerMode: false };
var RETIRED_KV = ['auth', 'scoreUrl', 'edlUrl'];
var RETIRED_LOCAL = ['cr_auth', 'cr_scoreUrl', 'cr_edlUrl'];
function localStore() {
  try { return window.localStorage || null; } catch (e) { return null; }
}
function lsGet(k) { var s = localStore(); try { return s ? s.getItem(k) : null; } catch (e) { return null; } }
function lsRemove(k) { var s = localStore(); try { if (s) s.removeItem(k); } catch (e) { /* nothing to remove */ } }

export function loadSettings() {
  RETIRED_KV.forEach(function (k) { invoke('kv_delete', { namespace: KV_NS, key: k }).catch(noop); });
  RETIRED_LOCAL.forEach(lsRemove);
  return Promise.all(['cloud', 'powerMode'].map(function (key) {
    return invoke('kv_get', { namespace: KV_NS, key: key }).then(function (v) { return typeof v === 'string' ? v : ''; },
      function () { return ''; }).then(function (v) {
      var legacy = lsGet('cr_' + key);
      if (!v && typeof legacy === 'string' && legacy !== '') {
        v = legacy;
        invoke('kv_put', { namespace: KV_NS, key: key, value: v }).catch(noop);
      }
      lsRemove('cr_' + key);
      cfg[key] = v === '1' || v === 'true';
    });
  })).then(drawMode);
}
export function saveSettings() {
  cfg.cloud = !!$('cloudMode').checked;
  cfg.powerMode = !!$('powerMode').checked;
  invoke('kv_put', { namespace: KV_NS, key: 'cloud', value: cfg.cloud ? '1' : '0' }).catch(noop);
  invoke('kv_put', { namespace: KV_NS, key: 'powerMode', value: cfg.powerMode ? '1' : '0' }).catch(noop);
  closeDrawer();
  drawMode();
  toast(cfg.cloud ? 'Server brain on for this computer'
    : cfg.powerMode ? 'Power mode: a larger model on the local model server' : 'On-device selection (local model server)');
}
function acctWho() {
  var who = acctState && acctState.who;
  return obj(who) || { paired: false };
}
// The server brain runs only when asked for and the account is paired and still in date.
export function serverReady() {
  if (!cfg.cloud) return false;
  var w = acctWho();
  if (w.paired !== true || w.expired === true) return false;
  if (typeof w.expires_at === 'number' && w.expires_at > 0 && w.expires_at * 1000 <= Date.now()) return false;
  return true;
}
export function drawMode() {
  var pill = $('scoreMode');
  var line = $('brainline');
  var ready = serverReady();
  pill.textContent = ready ? 'cloud' : cfg.powerMode ? 'local \u00b7 larger model' : 'local \u00b7 model server';
  pill.classList.toggle('on', ready);
  if (ready) {
    line.textContent = 'Edit decisions run on the server brain, on the account this computer is signed in as.';
    line.classList.remove('boxed');
  } else {
    line.textContent = 'Heads up: this pass runs an on-device stand-in for the server brain. It works, and it is not the same brain. Account has the switch.';
    line.classList.add('boxed');
  }
}

// ------------------------------------------------------------------ account and drawer

// The account as last read; exists before anything draws, so the pill reads "not paired".
export var acctState = null;
// The account's session (session-ui.js), once start-up has made it.
export var session = null;
export function startSession(S) { session = S.create({ invoke: invoke, onState: drawAccount }); }
var drawerReturn = null;
export function drawAccount(st) {
  acctState = st || acctState;
  var S = window.MarlowSession;
  var s = acctState || {};
  var who = obj(s.who) || { paired: false };
  if (S) {
    var chip = S.chip(who);
    $('acctBtn').textContent = chip.text;
    $('acctBtn').title = chip.title;
    $('acctExpiry').textContent = S.expiryLine(who);
    $('acctBackend').textContent = S.backendLine(who);
    $('acctKept').textContent = typeof S.keptLine === 'function' ? S.keptLine(who) : '';
  }
  var name = str(who.name), email = str(who.email);
  $('acctWho').textContent = who.paired !== true ? 'Not connected' : name ? name + (email ? ' \u00b7 ' + email : '') : email;
  $('acctMsg').textContent = str(s.message);
  var c = $('acctConnect');
  c.textContent = s.pairing ? 'Cancel' : who.paired === true ? 'Reconnect' : 'Connect';
  var check = $('acctCheck');
  check.disabled = who.paired !== true || !!s.busy;
  check.title = who.paired !== true ? 'Connect an account first' : s.busy ? 'Wait for Fenwick to answer' : '';
  var out = $('acctSignOut');
  out.disabled = who.paired !== true;
  out.title = who.paired !== true ? 'No account is connected' : '';
  drawMode();
}
export function refreshAccount() { if (session) session.refresh().catch(noop); }

export function drawerOpen() { return $('drawer').style.display !== 'none' && !$('drawer').classList.contains('hide'); }
export function openDrawer() {
  drawerReturn = document.activeElement;
  $('cloudMode').checked = cfg.cloud;
  $('powerMode').checked = cfg.powerMode;
  show($('drawer'), true);
  refreshAccount();
  $('acctConnect').focus();
}
function inDocument(el) {
  for (var n = el; n; n = n.parentNode) if (n === document) return true;
  return false;
}
export function closeDrawer() {
  show($('drawer'), false);
  var back = drawerReturn;
  drawerReturn = null;
  if (back && typeof back.focus === 'function' && inDocument(back)) back.focus();
}
function drawerControls() {
  var all = $('drawer').querySelectorAll('button,input');
  return all.filter ? all.filter(usable) : Array.prototype.filter.call(all, usable);
  function usable(el) { return !el.disabled && el.style.display !== 'none' && !el.classList.contains('hide'); }
}
function isEscape(ev) { return ev.key === 'Escape' || ev.key === 'Esc' || ev.keyCode === 27; }
export function drawerKey(ev) {
  if (!drawerOpen()) return;
  if (isEscape(ev)) {
    if (ev.preventDefault) ev.preventDefault();
    closeDrawer();
    return;
  }
  if (ev.type !== 'keydown' || ev.key !== 'Tab') return;
  var ring = drawerControls();
  if (!ring.length) return;
  var at = ring.indexOf(document.activeElement);
  var next;
  if (ev.shiftKey) next = at <= 0 ? ring.length - 1 : null;
  else next = at === -1 || at === ring.length - 1 ? 0 : null;
  if (next === null) return;
  if (ev.preventDefault) ev.preventDefault();
  ring[next].focus();
}

// The dim backdrop around the panel: a press on it keeps the keyboard where it is (in the panel,
// not on the page behind) and its click closes the drawer, which gives the keyboard back.
export function drawerBackdrop(ev) {
  if (!drawerOpen() || !ev || ev.target !== $('drawer')) return;
  if (ev.type === 'click') closeDrawer();
  else if (ev.preventDefault) ev.preventDefault();
}
// While the drawer is open the keyboard stays in it: focus that lands outside goes to its first
// control.
export function drawerFocus(ev) {
  if (!drawerOpen()) return;
  var d = $('drawer');
  for (var n = ev && ev.target; n; n = n.parentNode) if (n === d) return;
  var ring = drawerControls();
  if (ring.length) ring[0].focus();
}

export function backToEditor() {
  return invoke('plugin:window|unminimize', { label: 'main' }).catch(noop).then(function () {
    return invoke('plugin:window|set_focus', { label: 'main' });
  }).then(noop, function () { toast('The Editor window is not open'); });
}

export function setTitle(name) {
  var p = str(name).trim();
  return invoke('surface_title_set', { project: p ? p : null }).catch(noop);
}

// ------------------------------------------------------------------ setup card

export function pickersDisabled() { return $('pick').disabled; }
export function setupCheck() {
  return invoke('trimhall_runtime_status', {}).then(function (rows) {
    if (!Array.isArray(rows)) return;
    rows = rows.slice(0, 64).filter(obj);
    var missing = rows.some(function (r) { return r.required === true && r.found !== true; });
    var card = $('setupCard');
    if (!missing) { show(card, false); setPickers(true); return; }
    var html = '<h2>This copy of Marlow is incomplete</h2><p>Trimhall runs entirely on this computer, and everything it needs ships inside the app. The files below are missing from this install, which usually means the download was interrupted or the app was copied out of its folder. Reinstall Marlow and reopen Trimhall.</p>';
    rows.forEach(function (r) {
      var found = r.found === true;
      var cls = found ? 'found' : r.required === true ? 'missing' : 'optional';
      html += '<div class="tool" data-tool="' + esc(str(r.tool)) + '"><span class="dot ' + cls + '"></span><span class="name">' +
        esc(str(r.tool)) + '</span><span class="where">' + esc(found ? str(r.path) : str(r.hint)) + '</span></div>';
    });
    card.innerHTML = html;
    show(card, true);
    setPickers(false);
  }, noop);
}
function setPickers(on) {
  ['pick', 'pickpod'].forEach(function (id) {
    var b = $(id);
    b.disabled = !on;
    b.title = on ? '' : 'Reinstall Marlow to use Trimhall';
  });
}

// ------------------------------------------------------------------ asset twin

var assetBase = null;
function assetBaseReady() {
  if (!assetBase) {
    assetBase = invoke('plugin:webview|asset_loopback_base', {}).then(function (b) {
      if (typeof b !== 'string' || !b) throw new Error('no asset address');
      return b;
    });
    assetBase.catch(function () { assetBase = null; });
  }
  return assetBase;
}
export function fileUrl(path) {
  return assetBaseReady().then(function (b) { return b + encodeURIComponent(path); });
}

