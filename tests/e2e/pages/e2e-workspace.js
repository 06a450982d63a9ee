// A workspace window's stand-in page for the end-to-end tests: it keeps every drop the program
// hands this window, learns the asset twin's address as the workspace pages do, and on request
// plays a video through the twin and listens to a tone with a Web Audio analyser. The tests
// read window.__e2e back with the harness's evaluation.
(function () {
  'use strict';
  var shell = window.__MARLOW_SHELL__;
  var state = window.__e2e = { label: '', drops: [], base: null, baseError: null, video: null, audio: null };
  if (!shell) { state.baseError = 'no page API'; return; }
  state.label = shell.currentWindow.label;
  // The engine must never open a dropped file in place of the page.
  document.addEventListener('dragover', function (e) { e.preventDefault(); });
  document.addEventListener('drop', function (e) { e.preventDefault(); });
  shell.listen('marlow://drag-drop', function (ev) { state.drops.push(ev.payload); })
    .then(function () { state.listening = true; }, function (e) { state.listenError = String(e); });
  shell.invoke('plugin:webview|asset_loopback_base', {})
    .then(function (b) { state.base = b; }, function (e) { state.baseError = String(e); });

  function assetUrl(path) { return state.base + encodeURIComponent(path); }

  window.__e2ePlay = function (videoPath) {
    var v = document.createElement('video');
    v.muted = true;
    v.src = assetUrl(videoPath);
    document.body.appendChild(v);
    v.addEventListener('error', function () { state.video = { error: v.error ? v.error.code : 'unknown' }; });
    v.addEventListener('timeupdate', function () {
      if (v.currentTime > 0.5 && !state.video) {
        state.video = { currentTime: v.currentTime, width: v.videoWidth, height: v.videoHeight };
        v.pause();
      }
    });
    v.play().catch(function (e) { if (!state.video) state.video = { error: String(e) }; });
  };

  // The loudest frequency an analyser hears while the tone plays, and how loud it is.
  window.__e2eListen = function (tonePath) {
    var a = new Audio();
    a.crossOrigin = 'anonymous';
    a.src = assetUrl(tonePath);
    a.loop = true;
    var ctx = new AudioContext();
    var analyser = ctx.createAnalyser();
    analyser.fftSize = 4096;
    ctx.createMediaElementSource(a).connect(analyser);
    analyser.connect(ctx.destination);
    a.addEventListener('error', function () { state.audio = { error: a.error ? a.error.code : 'unknown' }; });
    var bins = new Float32Array(analyser.frequencyBinCount);
    var tries = 0;
    var look = function () {
      if (state.audio) return;
      analyser.getFloatFrequencyData(bins);
      var best = 0;
      for (var i = 1; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
      if (bins[best] > -60 || ++tries > 100) {
        state.audio = { peakHz: best * ctx.sampleRate / analyser.fftSize, peakDb: bins[best], state: ctx.state };
        a.pause();
        return;
      }
      setTimeout(look, 100);
    };
    ctx.resume().then(function () { return a.play(); }).then(function () { setTimeout(look, 300); },
      function (e) { state.audio = { error: String(e) }; });
  };
})();
