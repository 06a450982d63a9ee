// The Studio's native side: the page bridge (shared with the Trimhall page), the progress tracker,
// command answers and their error words, the asset twin's address and the sound service.
import '../native-progress.js';
import { marlowBridge } from './modules.js';

// ---------------------------------------------------------------- native side

export var NATIVE = (function () {
  try {
    return window.MarlowNative && typeof window.MarlowNative.tracker === 'function' ? window.MarlowNative.tracker() : null;
  } catch (e) {
    return null;
  }
})();

// The page bridge (page-bridge.js, shared with the Trimhall page). Without the desktop a command
// rejects with this page's sentence; listening answers null without the shell or when it throws.
var BRIDGE = marlowBridge().create({ noApp: 'Not inside Marlow desktop' });
export var invoke = BRIDGE.invoke;
export var listen = BRIDGE.listen;
export var ownEventTarget = BRIDGE.ownEventTarget;

// A rejection's words, whatever shape the native side gave them: a command rejects with its
// sentence, or with its owner's refusal record ({code, field, sentence, ...}); the page's own
// failures are Errors.
export function errText(e) {
  if (e === null || e === undefined) return 'Something went wrong';
  if (typeof e === 'string') return e;
  if (typeof e.sentence === 'string' && e.sentence) return e.sentence;
  if (typeof e.message === 'string' && e.message) return e.message;
  try { return JSON.stringify(e); } catch (x) { return String(e); }
}

// A command's answer: JSON text parsed, anything else as it came.
export function parseAnswer(a) {
  if (typeof a !== 'string') return a;
  return JSON.parse(a);
}

// The asset twin: a local file becomes playable through the loopback address the shell hands
// this page; until it answers, the asset protocol's own form.
export var assetBase = 'asset://localhost/';
export var assetBaseReady = invoke('plugin:webview|asset_loopback_base', {}).then(function (b) {
  if (typeof b === 'string' && /^http:\/\/127\.0\.0\.1:[0-9]{1,5}\//.test(b)) assetBase = b;
  return assetBase;
}, function () { return assetBase; });
export function assetUrl(path) {
  return assetBase + encodeURIComponent(String(path));
}

// The sound service, the only place that knows its commands and their argument shapes.
export var Sound = {
  target: function () { return invoke('sound_target_get', {}).then(parseAnswer); },
  nominate: function (args) { return invoke('sound_nominate', { args: args }).then(parseAnswer); },
  place: function (ops) { return invoke('sound_place', { ops: ops }).then(parseAnswer); },
  refresh: function (eventIds) { return invoke('sound_refresh_urls', { eventIds: eventIds }).then(parseAnswer); },
  setTarget: function (target) {
    return invoke('sound_target_set', { target: target === undefined ? null : target }).then(parseAnswer);
  },
  fetch: function (key, url) {
    return invoke('sound_fetch_to_cache', { key: key, url: url }).then(parseAnswer).then(function (r) {
      if (r && r.ok && typeof r.path === 'string') r.src = assetUrl(r.path);
      return r;
    });
  }
};
