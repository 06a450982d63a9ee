// The account panel: the chip, the pairing panel and its buttons, panels that close on a press
// outside them, and the offline chip.
import '../offline-card.js';
import '../session-ui.js';
import { invoke } from './native.js';
import { $, show, within } from './base.js';
import { closeProjectPanel, finiteOr } from './session.js';
import { sessionUi, sessionWake } from './import.js';

// ---------------------------------------------------------------- account panel

export var acct = { who: null, pairing: false, message: '', busy: false };
export function acctModule() { return window.MarlowSession && typeof window.MarlowSession.chip === 'function' ? window.MarlowSession : null; }
function acctBuild() {
  var pop = $('acctPop');
  if (!pop || $('acctWho')) return;
  [['div', 'acctWho'], ['div', 'acctExpiry'], ['div', 'acctBackend'], ['div', 'acctKept'], ['div', 'acctMsg'],
    ['button', 'acctConnect'], ['button', 'acctCheck'], ['button', 'acctSignOut']].forEach(function (spec) {
    var el = document.createElement(spec[0]);
    el.id = spec[1];
    pop.appendChild(el);
  });
  $('acctCheck').textContent = 'Check';
  $('acctSignOut').textContent = 'Sign out';
  $('acctConnect').addEventListener('click', function () {
    if (!sessionUi) return;
    if (acct.pairing) sessionUi.cancel(); else sessionUi.connect();
  });
  $('acctCheck').addEventListener('click', function () { if (sessionUi) sessionUi.check(); });
  $('acctSignOut').addEventListener('click', function () { if (sessionUi) sessionUi.signOut(); });
}
// Every state the account module reports redraws the chip and the panel.
export function acctRender(st) {
  var m = acctModule();
  if (!m) return;
  if (st && typeof st === 'object') acct = { who: st.who, pairing: !!st.pairing, message: String(st.message || ''), busy: !!st.busy };
  var who = acct.who || m.unpaired();
  var chip = m.chip(who);
  var email = typeof who.email === 'string' ? who.email : '';
  var name = typeof who.name === 'string' ? who.name : '';
  var btn = $('acctChip');
  if (btn) {
    btn.title = who.paired && email ? email + '. ' + chip.title : chip.title;
    btn.classList.toggle('on', chip.state === 'on');
    var full = btn.querySelector('.full');
    var one = btn.querySelector('.one');
    if (full) full.textContent = chip.text;
    if (one) one.textContent = email ? email.charAt(0).toUpperCase() : '\u00b7';
  }
  acctBuild();
  var set = function (id, text) { var el = $(id); if (el) el.textContent = text; };
  set('acctWho', name && email ? name + ' \u00b7 ' + email : email || 'Not connected');
  set('acctExpiry', m.expiryLine(who));
  set('acctBackend', m.backendLine(who));
  set('acctKept', typeof m.keptLine === 'function' ? m.keptLine(who) : '');
  set('acctMsg', acct.message);
  set('acctConnect', acct.pairing ? 'Cancel' : who.paired ? 'Reconnect' : 'Connect');
  var check = $('acctCheck');
  if (check) check.disabled = !who.paired || acct.busy;
  var out = $('acctSignOut');
  if (out) out.disabled = !who.paired;
}
function acctOpen() { var el = $('acctPop'); return !!el && !el.classList.contains('hide'); }
export function openAccountPanel() {
  if (acctOpen()) return closeAccountPanel();
  acctRender();
  var pop = $('acctPop');
  var chip = $('acctChip');
  if (!pop) return false;
  var r = chip && typeof chip.getBoundingClientRect === 'function' ? chip.getBoundingClientRect() : { left: 8, bottom: 40 };
  pop.style.left = Math.max(8, finiteOr(r.left, 8)) + 'px';
  pop.style.top = (finiteOr(r.bottom, 40) + 8) + 'px';
  show(pop, true);
  sessionWake();
  return true;
}
function closeAccountPanel() {
  show($('acctPop'), false);
  // A pairing in flight keeps polling: the approval may land while the browser covers the window.
  if (sessionUi && !acct.pairing && typeof sessionUi.stopPolling === 'function') sessionUi.stopPolling();
  return false;
}
// A press anywhere but a panel and the control that opened it closes that panel.
export function acctPanelOutside(e) {
  var t = e && e.target;
  if (acctOpen() && !within(t, 'acctPop') && !within(t, 'acctChip')) closeAccountPanel();
  var proj = $('projPop');
  if (proj && !proj.classList.contains('hide') && !within(t, 'projPop') && !within(t, 'projname')) closeProjectPanel();
}
// Enter and Space on a control that opens a panel open it, and never reach the key router (Space
// would start playback).
export function keysOpen(id, fn) {
  var el = $(id);
  if (!el) return;
  el.addEventListener('keydown', function (e) {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    if (e.preventDefault) e.preventDefault();
    if (e.stopPropagation) e.stopPropagation();
    fn();
  });
}

export function initOffline() {
  try {
    if (window.MarlowOffline && typeof window.MarlowOffline.install === 'function') {
      window.MarlowOffline.install({ window: window, document: document, surface: 'studio', mode: 'chip', invoke: invoke });
    }
  } catch (e) { /* no chip */ }
}
