// The composition page: told what to draw once (describe), then asked for each frame (drawFrame).
// It draws the caption token that holds the frame's time, in the caption face, coloured for an
// emphasis word, popping in as it appears, on its backplate when asked; and the title card while
// it is on, sliding in. Everything is set from the frame's time alone, so any frame can be drawn
// in any order. Text goes in as text, never as markup; colours are taken only as hex.
(function () {
  "use strict";
  var FACE = '"Anton", "Bebas Neue", "DejaVu Sans Condensed", sans-serif';
  var spec = null;
  var stage = document.getElementById("stage");
  var caption = document.getElementById("caption");
  var title = document.getElementById("title");

  function colour(v, fallback) {
    return typeof v === "string" && /^#(?:[0-9a-fA-F]{3,4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/.test(v) ? v : fallback;
  }
  function num(v, fallback, lo, hi) {
    return typeof v === "number" && isFinite(v) ? Math.min(hi, Math.max(lo, v)) : fallback;
  }

  // The pop of a new word: scale 0.72 at 35 % opacity, 1.09 at 60 % of 200 ms, then 1.
  function pop(ms) {
    var p = Math.min(1, Math.max(0, ms / 200));
    if (p >= 1) return { scale: 1, opacity: 1 };
    if (p < 0.6) {
      var k = p / 0.6;
      return { scale: 0.72 + (1.09 - 0.72) * k, opacity: 0.35 + 0.65 * k };
    }
    return { scale: 1.09 - 0.09 * ((p - 0.6) / 0.4), opacity: 1 };
  }
  function bounce(ms) {
    var p = Math.min(1, Math.max(0, ms / 300));
    return { scale: 1 + 0.12 * Math.sin(p * Math.PI) * (1 - p), opacity: Math.min(1, 0.4 + p * 2) };
  }

  // Binary search for the token whose [start, end) holds t; tokens are sorted by start.
  function tokenAt(tokens, t) {
    var lo = 0, hi = tokens.length - 1, found = -1;
    while (lo <= hi) {
      var mid = (lo + hi) >> 1;
      if (tokens[mid].start_ms <= t) { found = mid; lo = mid + 1; } else hi = mid - 1;
    }
    return found >= 0 && t < tokens[found].end_ms ? tokens[found] : null;
  }

  window.describe = function (d) {
    spec = d;
    var w = num(d.width, 1080, 2, 4096), h = num(d.height, 1920, 2, 4096);
    stage.style.width = w + "px";
    stage.style.height = h + "px";
    var unit = w / 1080;
    var c = d.captions || {};
    spec.unit = unit;
    spec.tokens = (Array.isArray(c.tokens) ? c.tokens : [])
      .filter(function (k) { return k && typeof k.text === "string" && isFinite(k.start_ms) && isFinite(k.end_ms) && k.end_ms > k.start_ms; })
      .sort(function (a, b) { return a.start_ms - b.start_ms; });
    caption.style.fontFamily = FACE;
    caption.style.fontWeight = String(num(c.weight, 800, 100, 900));
    caption.style.fontSize = num(c.size, 72, 8, 400) * unit + "px";
    caption.style.background = c.background_on ? colour(c.background_color, "#000000aa") : "transparent";
    spec.ink = colour(c.color, "#ffffff");
    spec.highlight = colour(c.highlight_color, "#96f4d1");
    spec.pos = { x: num(c.position_x, 0.5, 0, 1) * w, y: num(c.position_y, 0.78, 0, 1) * h };
    spec.anim = c.animation === "bounce" ? bounce : pop;
    var tc = d.title_card || {};
    spec.title = tc.on === true && typeof tc.text === "string" && tc.text.trim()
      ? { text: tc.text.slice(0, 300), start: num(tc.start_ms, 0, 0, 1e9), dur: num(tc.duration_ms, 1500, 0, 1e9),
          y: num(tc.position_y, 0.4, 0, 1) * h, accent: colour(tc.accent, "#96f4d1") }
      : null;
    if (spec.title) {
      var span = title.firstChild;
      span.textContent = spec.title.text;
      span.style.background = spec.title.accent;
      span.style.color = "#000000";
      title.style.fontFamily = FACE;
      title.style.fontWeight = "800";
      title.style.fontSize = 96 * unit + "px";
    }
    return true;
  };

  window.drawFrame = function (n) {
    if (!spec) throw new Error("drawFrame before describe");
    var t = (n * 1000) / num(spec.fps, 30, 1, 120);
    var k = tokenAt(spec.tokens, t);
    if (k) {
      if (caption.textContent !== k.text) caption.textContent = k.text.slice(0, 200);
      caption.style.color = k.emphasis ? spec.highlight : spec.ink;
      var a = spec.anim(t - k.start_ms);
      caption.hidden = false;
      var r = caption.getBoundingClientRect();
      caption.style.left = spec.pos.x - caption.offsetWidth / 2 + "px";
      caption.style.top = spec.pos.y - caption.offsetHeight / 2 + "px";
      caption.style.transform = "scale(" + a.scale.toFixed(4) + ")";
      caption.style.opacity = a.opacity.toFixed(3);
      void r;
    } else {
      caption.hidden = true;
    }
    var tc = spec.title;
    if (tc && t >= tc.start && t < tc.start + tc.dur) {
      var since = t - tc.start;
      var slide = Math.min(1, since / 280);
      var ease = 1 - Math.pow(1 - slide, 3);
      title.hidden = false;
      title.style.top = tc.y - title.offsetHeight / 2 + "px";
      title.style.transform = "translateX(" + ((1 - ease) * -110).toFixed(2) + "%)";
      title.style.opacity = String(Math.min(1, (tc.start + tc.dur - t) / 150));
    } else {
      title.hidden = true;
    }
    return n;
  };
})();
