// The read: the Studio's account of a recording before any frame is touched, and its six-beat plan.
// Map half: the transcript split into sentences and into windows with a measured token budget, the
// exact prompt each window is sent, the model's one typed record per window normalised and scored
// for fill, and the measurements that need no model (dead air, energy peaks), all kept in a ledger.
// Reduce half: deterministic code turning a ledger into plain lines and a plan, every claim
// anchored on a span of word ids. The model never writes a sentence the user reads or names a time,
// so re-flowing the plan after an edit is arithmetic over the ledger and the edit list alone.
// Published as window.MarlowRead in a page (after word-ids.js and reactions.js) and as the module's
// export under node, where it loads both from its own folder.
(function (root) {
  'use strict';

  var underNode = typeof module === 'object' && module && module.exports && typeof require === 'function';
  var W = underNode ? require('./word-ids.js') : root && root.MarlowWordIds;
  var R = underNode ? require('./reactions.js') : root && root.MarlowReactions;
  if (!W || !R) throw new Error('the-read.js needs word-ids.js and reactions.js loaded first');

  var VERSION = 1;
  // No tokenizer exists for the on-device model; the ratio is its measured context boundary
  // (17,707 characters at 4,096 tokens).
  var CHARS_PER_TOKEN = 4.33;
  var CONTEXT_TOKENS = 4096;
  // The nine-field record measured at 235 to 278 tokens, plus half again.
  var OUTPUT_RESERVE_TOKENS = 420;
  var PROMPT_CEILING_TOKENS = 3676;
  var WORDS_PER_WINDOW = 450;
  // About 10,800 words, roughly an hour of speech; past that the read says it is capped.
  var MAX_WINDOWS = 24;
  var DEAD_AIR_MS = 600;
  var SENTENCE_GAP_MS = 650;
  var REACTION_GAP_MS = 400;
  var BEAT_FUNCTIONS = ['cold open', 'setup', 'turn', 'peak', 'payoff', 'close'];
  var RECORD_FIELDS = ['speaker', 'happened', 'emotion', 'energy', 'topic', 'reactionSentenceId', 'reactionKind',
    'quoteStartId', 'quoteEndId'];
  var MAX_SPEAKERS = 6;
  var MAX_TOPICS = 8;
  var TOPIC_MERGE_AT = 0.5;
  // However many peaks a caller asks for; the line prints three.
  var MAX_PEAKS = 1000;
  var LINE_CHARS = 180;
  var LINE_CUT = 177;

  var INSTRUCTIONS = [
    'You are reading a transcript segment of a recording, the way an editor reads it before cutting.',
    'Report only what this segment shows. Do not invent names, times or events.',
    'Quote ids must be sentence ids from the segment you were given.',
  ].join(' ');

  // ---- reading values ----------------------------------------------------------------------

  function num(v, dflt) {
    if (v === undefined || v === null || (typeof v === 'string' && v.trim() === '')) return dflt;
    var n;
    try {
      n = Number(v);
    } catch (e) {
      return dflt;
    }
    return isFinite(n) ? n : dflt;
  }
  function int(v, dflt) {
    var n = num(v, NaN);
    return isFinite(n) ? Math.round(n) : dflt;
  }
  function str(v) {
    if (v === undefined || v === null) return '';
    try {
      return String(v);
    } catch (e) {
      return '';
    }
  }
  function blank(v) {
    return typeof v !== 'string' || v.trim() === '';
  }
  function list(v) {
    return Array.isArray(v) ? v : [];
  }
  function obj(v) {
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  }
  function round(x, places) {
    var f = Math.pow(10, places);
    return Math.round(x * f) / f;
  }
  function startOf(words, i) {
    return W.wholeMs(words[i] && words[i].start_ms);
  }
  function endOf(words, i) {
    return W.wholeMs(words[i] && words[i].end_ms);
  }
  function textOf(word) {
    return word ? str(word.text) : '';
  }

  function estTokens(chars) {
    return Math.ceil(num(chars, 0) / CHARS_PER_TOKEN);
  }

  // ---- sentences and windows ---------------------------------------------------------------

  function sentences(words) {
    var src = list(words);
    var out = [];
    var i0 = 0;
    for (var i = 0; i < src.length; i++) {
      var t = textOf(src[i]);
      var last = t.charAt(t.length - 1);
      var gap = i + 1 < src.length ? startOf(src, i + 1) - endOf(src, i) : 1e9;
      if (last === '.' || last === '?' || last === '!' || gap > SENTENCE_GAP_MS) {
        var texts = [];
        for (var k = i0; k <= i; k++) texts.push(textOf(src[k]));
        var span = W.spanOf(src, i0, i);
        out.push({
          id: out.length, i0: i0, i1: i, text: texts.join(' '), startMs: startOf(src, i0), endMs: endOf(src, i),
          startId: span.startId, endId: span.endId, words: i - i0 + 1,
        });
        i0 = i + 1;
      }
    }
    return out;
  }

  function windowPrompt(win) {
    var lines = ['Transcript segment (each line: [sentence id] text):', ''];
    var ss = list(win && win.sentences);
    for (var i = 0; i < ss.length; i++) lines.push('[' + str(ss[i] && ss[i].id) + '] ' + str(ss[i] && ss[i].text));
    lines.push('');
    lines.push('Report this segment: who is speaking, what happened in one line, the emotional beat,');
    lines.push('a laugh or reaction if there is one (its sentence id, else -1), energy 0-100, the topic,');
    lines.push('and the sentence id range that your one line rests on.');
    return lines.join('\n');
  }

  function promptChars(win) {
    return typeof win.prompt === 'string' ? win.prompt.length + INSTRUCTIONS.length : num(win.prompt_chars, 0);
  }

  // Checked on the exact characters before anything is sent: nothing downstream can tell a window
  // the runtime read whole from one it silently truncated.
  function assertWindowBudget(win) {
    var w = obj(win);
    var chars = promptChars(w);
    var est = estTokens(chars);
    if (est > PROMPT_CEILING_TOKENS) {
      throw new Error('read: window ' + str(w.index) + ' is over the context budget: ' + est + ' tokens estimated from ' +
        chars + ' chars at ' + CHARS_PER_TOKEN + ' chars/token, ceiling ' + PROMPT_CEILING_TOKENS + ' (context ' +
        CONTEXT_TOKENS + ' less ' + OUTPUT_RESERVE_TOKENS + ' reserved for the answer)');
    }
    return true;
  }

  function windowOptions(options) {
    var o = obj(options);
    return {
      wordsPerWindow: num(o.wordsPerWindow, WORDS_PER_WINDOW),
      maxWindows: num(o.maxWindows, MAX_WINDOWS),
      strict: o.strict !== false,
    };
  }

  function buildWindows(sentenceList, options) {
    var ss = list(sentenceList);
    var o = windowOptions(options);
    var windows = [];
    var at = 0;
    while (at < ss.length) {
      var mine = [];
      var count = 0;
      do {
        mine.push(ss[at]);
        count += int(ss[at] && ss[at].words, 0);
        at++;
      } while (at < ss.length && count < o.wordsPerWindow);
      var first = obj(mine[0]);
      var last = obj(mine[mine.length - 1]);
      var win = {
        index: windows.length, sentences: mine, firstSentenceId: first.id, lastSentenceId: last.id, words: count,
        startMs: first.startMs, endMs: last.endMs, startId: first.startId, endId: last.endId,
      };
      win.prompt = windowPrompt(win);
      win.prompt_chars = win.prompt.length + INSTRUCTIONS.length;
      win.prompt_tokens_est = estTokens(win.prompt_chars);
      win.budget_tokens = PROMPT_CEILING_TOKENS;
      if (o.strict) assertWindowBudget(win);
      windows.push(win);
      if (windows.length >= o.maxWindows) break;
    }
    return {
      windows: windows,
      planned: windows.length,
      capped: at < ss.length,
      sentences_read: windows.length ? int(windows[windows.length - 1].lastSentenceId, 0) + 1 : 0,
      sentences_total: ss.length,
      chars_per_token: CHARS_PER_TOKEN,
      context_tokens: CONTEXT_TOKENS,
      prompt_ceiling_tokens: PROMPT_CEILING_TOKENS,
    };
  }

  // ---- records -----------------------------------------------------------------------------

  function recordFill(record, win) {
    var r = obj(record);
    var w = win && typeof win === 'object' ? win : null;
    var lo = w ? num(w.firstSentenceId, 0) : 0;
    var hi = w ? num(w.lastSentenceId, 0) : Infinity;
    var inWindow = function (v) {
      var n = num(v, NaN);
      return isFinite(n) && n >= lo && n <= hi;
    };
    var missing = [];
    for (var i = 0; i < RECORD_FIELDS.length; i++) {
      var f = RECORD_FIELDS[i];
      var v = r[f];
      var ok;
      if (f === 'energy') {
        var e = num(v, NaN);
        ok = isFinite(e) && e >= 0 && e <= 100;
      } else if (f === 'reactionSentenceId') {
        ok = num(v, NaN) === -1 || inWindow(v);
      } else if (f === 'quoteStartId' || f === 'quoteEndId') {
        ok = inWindow(v);
      } else {
        ok = !blank(v);
      }
      if (!ok) missing.push(f);
    }
    var filled = RECORD_FIELDS.length - missing.length;
    return { filled: filled, of: RECORD_FIELDS.length, rate: filled / RECORD_FIELDS.length, missing: missing };
  }

  function normalizeRecord(record, win, windowIndex) {
    var r = obj(record);
    var firstId = win ? int(win.firstSentenceId, 0) : 0;
    var kind = str(r.reactionKind).trim().toLowerCase();
    return {
      window: windowIndex,
      speaker: str(r.speaker).trim(),
      happened: str(r.happened).trim(),
      emotion: str(r.emotion).trim(),
      energy: Math.min(100, Math.max(-1, int(r.energy, -1))),
      topic: str(r.topic).trim(),
      reactionSentenceId: int(r.reactionSentenceId, -1),
      reactionKind: kind === '' ? 'none' : kind,
      quoteStartId: int(r.quoteStartId, firstId),
      quoteEndId: int(r.quoteEndId, firstId),
      wall_ms: int(r.wall_ms, 0),
      output_chars: int(r.output_chars, 0),
      fill: recordFill(r, win),
    };
  }

  // ---- measurements ------------------------------------------------------------------------

  function gapAfter(words, position) {
    var src = list(words);
    var i = int(position, -1);
    return i < 0 || i + 1 >= src.length ? -1 : startOf(src, i + 1) - endOf(src, i);
  }

  function deadAir(words, threshold) {
    var src = list(words);
    var th = num(threshold, DEAD_AIR_MS);
    var gaps = [];
    var total = 0;
    for (var i = 0; i + 1 < src.length; i++) {
      var gap = startOf(src, i + 1) - endOf(src, i);
      if (gap >= th) {
        gaps.push({ ms: gap, at_ms: endOf(src, i), afterWordId: W.idAt(src, i) });
        total += gap;
      }
    }
    return { count: gaps.length, total_ms: total, threshold_ms: th, gaps: gaps };
  }

  // Ranks buckets by value (highest first, earlier first on a tie), keeps the top n in time order.
  function topBuckets(buckets, n) {
    var ranked = buckets.slice().sort(function (a, b) {
      return b.value - a.value || a.bucket - b.bucket;
    });
    return ranked.slice(0, n).sort(function (a, b) {
      return a.bucket - b.bucket;
    });
  }

  function energyPeaks(words, options) {
    var src = list(words);
    var o = obj(options);
    var bucketMs = num(o.bucketMs, 15000);
    if (!(bucketMs > 0)) bucketMs = 15000;
    var topN = Math.min(MAX_PEAKS, Math.max(0, int(o.topN, 3)));
    if (src.length === 0) return { source: 'none', peaks: [], buckets: 0, bucket_ms: bucketMs };
    var findEnd = W.endFinder(src);
    var wordAt = function (t) {
      var i = findEnd(t);
      return W.idAt(src, i < 0 ? src.length - 1 : i);
    };
    var samples = list(o.energy);
    if (samples.length) {
      var sums = new Map();
      for (var i = 0; i < samples.length; i++) {
        var s = obj(samples[i]);
        var t = s.t_ms !== undefined && s.t_ms !== null ? num(s.t_ms, 0) : num(s.t, 0) * 1000;
        if (!isFinite(t)) t = 0;
        var v = s.rms !== undefined && s.rms !== null ? num(s.rms, 0) : num(s.v, 0);
        var b = Math.floor(t / bucketMs);
        var acc = sums.get(b);
        if (!acc) sums.set(b, (acc = { sum: 0, n: 0 }));
        acc.sum += v;
        acc.n++;
      }
      var buckets = [];
      sums.forEach(function (acc, bucket) {
        buckets.push({ bucket: bucket, value: acc.sum / acc.n });
      });
      return {
        source: 'audio_energy',
        peaks: topBuckets(buckets, topN).map(function (p) {
          var at = p.bucket * bucketMs;
          return { at_ms: at, value: round(p.value, 3), wordId: wordAt(at) };
        }),
        buckets: buckets.length,
        bucket_ms: bucketMs,
      };
    }
    // Speech density. Only buckets that hold words are kept; empty ones join the ranking at zero,
    // earliest first, without an array as long as the recording.
    var n = Math.max(1, Math.ceil(endOf(src, src.length - 1) / bucketMs));
    var counts = new Map();
    for (var w = 0; w < src.length; w++) {
      var bk = Math.min(n - 1, Math.max(0, Math.floor(startOf(src, w) / bucketMs)));
      counts.set(bk, (counts.get(bk) || 0) + 1);
    }
    var full = [];
    counts.forEach(function (c, bucket) {
      full.push({ bucket: bucket, value: c });
    });
    for (var e = 0; full.length < Math.min(n, topN + counts.size) && e < n; e++) {
      if (!counts.has(e)) full.push({ bucket: e, value: 0 });
    }
    var perSecond = bucketMs / 1000;
    return {
      source: 'speech density',
      peaks: topBuckets(full, topN).map(function (p) {
        var at = p.bucket * bucketMs;
        return { at_ms: at, value: p.value / perSecond, wordId: wordAt(at) };
      }),
      buckets: n,
      bucket_ms: bucketMs,
    };
  }

  function normalizeAngles(angles) {
    var src = list(angles);
    var out = [];
    for (var i = 0; i < src.length; i++) {
      var a = obj(src[i]);
      if (blank(a.label)) continue;
      out.push({
        label: a.label.trim(),
        index: typeof a.index === 'number' && isFinite(a.index) ? a.index : i,
        read: a.read === false ? false : a.read === true || i === 0,
        role: blank(a.role) ? (i === 0 ? 'sound and picture' : 'picture') : a.role,
        speaker: blank(a.speaker) ? null : a.speaker.trim(),
        speaker_aware: a.speaker_aware === true,
        speaker_reason: typeof a.speaker_reason === 'string' ? a.speaker_reason : null,
      });
    }
    return out;
  }

  function withoutPrompt(win) {
    var out = {};
    for (var k in win) if (k !== 'sentences' && k !== 'prompt') out[k] = win[k];
    return out;
  }

  function buildLedger(words, records, options) {
    var o = obj(options);
    var ws = list(words);
    if (!W.hasWordIds(ws)) ws = W.assignWordIds(ws);
    var ss = sentences(ws);
    var built = buildWindows(ss, o);
    var wins = built.windows;
    var recs = list(records);
    var normalized = [];
    for (var i = 0; i < recs.length; i++) {
      var r = obj(recs[i]);
      // Matched on the record's own window field: a backend that answers out of order or drops one
      // cannot anchor a claim on the wrong part of the source.
      var at = int(r.window, i);
      if (wins.length && (at < 0 || at >= wins.length)) at = wins.length - 1;
      var win = wins.length ? wins[at] : null;
      normalized.push(normalizeRecord(r, win, win ? at : -1));
    }
    var wo = windowOptions(o);
    return {
      version: VERSION,
      words: ws,
      sentences: ss,
      windows: wins.map(withoutPrompt),
      windows_planned: built.planned,
      capped: built.capped,
      records: normalized,
      dead_air: deadAir(ws, o.deadAirMs),
      energy: energyPeaks(ws, { bucketMs: o.bucketMs, topN: o.topN, energy: o.energy }),
      budget: {
        chars_per_token: CHARS_PER_TOKEN, context_tokens: CONTEXT_TOKENS, prompt_ceiling_tokens: PROMPT_CEILING_TOKENS,
        words_per_window: wo.wordsPerWindow, max_windows: wo.maxWindows,
      },
      angles: normalizeAngles(o.angles),
      backend: blank(o.backend) ? 'unknown' : o.backend,
      duration_ms: ws.length ? endOf(ws, ws.length - 1) : 0,
    };
  }

  function fillSummary(ledger) {
    var recs = list(obj(ledger).records);
    var filled = 0;
    var of = 0;
    var worst = null;
    for (var i = 0; i < recs.length; i++) {
      var f = obj(obj(recs[i]).fill);
      filled += num(f.filled, 0);
      of += num(f.of, 0);
      var rate = num(f.rate, 0);
      if (!worst || rate < worst.rate) worst = { window: recs[i].window, rate: rate, missing: list(f.missing) };
    }
    return { filled: filled, of: of, rate: of ? filled / of : 0, windows: recs.length, worst: worst };
  }

  // ---- the reduce --------------------------------------------------------------------------

  function normName(label) {
    return str(label)
      .replace(/[\u2018\u2019]/g, "'")
      .replace(/[^A-Za-z0-9'?_\-\s]/g, ' ')
      .replace(/\s+/g, ' ')
      .trim()
      .toLowerCase();
  }

  var PLACEHOLDER_RE = new RegExp('^(?:(?:the|a|an|one) )?(?:' + [
    '(?:unknown|unnamed|unidentified)(?: (?:speaker|voice|person))?',
    'unclear', 'inaudible', 'anonymous', 'other', 'others', 'someone', 'somebody',
    'speaker', 'speakers', 'spk', 'voice', 'voices', 'person', 'persons', 'people', 'participant', 'participants',
    'narrator', 'narrators',
    '(?:speaker|spk|voice|person|participant|narrator)[ _-]?[0-9]+',
    'n a', 'na', 'none', 'null', 'undefined', 'nobody', 'no one', 'unassigned', 'tbd',
    '\\?+', '-+', '_+',
  ].join('|') + ')$');

  function isPlaceholderName(label) {
    var n = normName(label);
    return n === '' || PLACEHOLDER_RE.test(n);
  }

  // A per-window model has no memory of the window before it: its names are proposals. Placeholders
  // go, and a first name folds into the full name that opens with it.
  function speakerNames(records) {
    var recs = list(records);
    var labelled = 0;
    var seen = new Set();
    var kept = [];
    for (var i = 0; i < recs.length; i++) {
      var r = obj(recs[i]);
      var text = str(r.speaker).trim();
      if (text === '') continue;
      labelled++;
      var n = normName(text);
      if (seen.has(n)) continue;
      seen.add(n);
      if (isPlaceholderName(text)) continue;
      kept.push({ name: text, norm: n, record: r });
    }
    var sorted = kept.map(function (k) {
      return k.norm;
    }).sort();
    var opensLonger = function (norm) {
      var prefix = norm + ' ';
      var lo = 0;
      var hi = sorted.length;
      while (lo < hi) {
        var mid = (lo + hi) >>> 1;
        if (sorted[mid] < prefix) lo = mid + 1;
        else hi = mid;
      }
      return lo < sorted.length && sorted[lo].indexOf(prefix) === 0;
    };
    var surviving = kept.filter(function (k) {
      return !opensLonger(k.norm);
    });
    return {
      names: surviving.slice(0, MAX_SPEAKERS).map(function (k) {
        return k.name;
      }),
      more: Math.max(0, surviving.length - MAX_SPEAKERS),
      anchor: surviving.length ? surviving[0].record : null,
      labelled: labelled,
      labels: seen.size,
      dropped: seen.size - surviving.length,
    };
  }

  var STOPWORDS = new Set(('a an the and or but of to in on at for with from into over under about is are was were be being ' +
    'been as by its it this that these those our your their his her more most new other some via vs').split(' '));

  function topicTokens(label) {
    var raw = str(label).toLowerCase().replace(/[^a-z0-9\s-]/g, ' ').split(/[\s-]+/);
    var out = [];
    for (var i = 0; i < raw.length; i++) {
      var t = raw[i];
      if (t === '' || STOPWORDS.has(t)) continue;
      if (t.length > 3 && t.charAt(t.length - 1) === 's' && t.charAt(t.length - 2) !== 's') t = t.slice(0, -1);
      if (out.indexOf(t) < 0) out.push(t);
    }
    return out;
  }

  function topicOverlap(a, b) {
    var x = list(a);
    var y = list(b);
    if (!x.length || !y.length) return 0;
    var shared = 0;
    for (var i = 0; i < x.length; i++) if (y.indexOf(x[i]) >= 0) shared++;
    return shared / Math.min(x.length, y.length);
  }

  function collapseTopics(records) {
    var recs = list(records);
    var groups = [];
    var labels = 0;
    for (var i = 0; i < recs.length; i++) {
      var r = obj(recs[i]);
      var label = str(r.topic).trim();
      if (label === '') continue;
      labels++;
      var toks = topicTokens(label);
      var lower = label.toLowerCase();
      var home = null;
      for (var g = 0; g < groups.length && !home; g++) {
        var grp = groups[g];
        if (toks.length && grp.tokens.length) {
          if (topicOverlap(toks, grp.tokens) >= TOPIC_MERGE_AT) home = grp;
        } else if (!toks.length && !grp.tokens.length && grp.text.toLowerCase() === lower) {
          home = grp;
        }
      }
      if (home) {
        if (home.merged.indexOf(label) < 0 && lower !== home.text.toLowerCase()) home.merged.push(label);
      } else {
        groups.push({ text: label, tokens: toks, merged: [], record: r });
      }
    }
    return {
      printed: groups.slice(0, MAX_TOPICS).map(function (g) {
        return g.text;
      }),
      groups: groups.length,
      labels: labels,
      folded: labels - groups.length,
      more: Math.max(0, groups.length - MAX_TOPICS),
      anchor: groups.length ? groups[0].record : null,
      list: groups,
    };
  }

  function angleLine(angles) {
    var as = list(angles);
    if (!as.length) return null;
    if (as.length === 1) return { text: 'Read from ' + as[0].label + ', the only angle imported.', claim: false };
    var named = as.map(function (a) {
      return a.label + ' (' + a.role + ')';
    });
    var read = as.filter(function (a) {
      return a.read;
    });
    if (!read.length) read = [as[0]];
    var text = 'Read across ' + as.length + ' angles: ' + named.join(', ') + '. The words and every time here come from ' +
      read.map(function (a) {
        return a.label;
      }).join(' and ') + '.';
    var mapped = as.every(function (a) {
      return a.speaker && a.speaker_aware === true;
    });
    if (mapped) {
      return {
        text: text + ' Speaker by angle: ' + as.map(function (a) {
          return a.label + ' = ' + a.speaker;
        }).join(', ') + '.',
        claim: true,
      };
    }
    var why = null;
    for (var i = 0; i < as.length && why === null; i++) if (typeof as[i].speaker_reason === 'string') why = as[i].speaker_reason;
    return {
      text: text + ' No speaker is claimed per angle' + (why !== null ? ': ' + why : ', because the angle signal did not carry one') + '.',
      claim: false,
    };
  }

  function sentenceMap(ledger) {
    var ss = list(obj(ledger).sentences);
    var m = new Map();
    for (var i = 0; i < ss.length; i++) {
      var s = obj(ss[i]);
      var id = num(s.id, i);
      if (!m.has(id)) m.set(id, s);
    }
    return m;
  }

  function recordSpan(ledger, record, sentencesById) {
    var byId = sentencesById || sentenceMap(ledger);
    var r = obj(record);
    var qs = int(r.quoteStartId, NaN);
    var qe = int(r.quoteEndId, NaN);
    var start = byId.get(qs);
    var reanchored = null;
    if (!start) {
      var win = list(obj(ledger).windows)[int(r.window, -1)];
      start = byId.get(win ? int(win.firstSentenceId, 0) : 0);
      reanchored = 'the quote span ' + str(r.quoteStartId) + ' to ' + str(r.quoteEndId) +
        ' is outside this window, so the claim points at the window instead';
    }
    if (!start) return null;
    var end = byId.get(qe);
    if (!end || num(end.id, 0) < num(start.id, 0)) end = start;
    var span = { startId: start.startId, endId: end.endId };
    if (reanchored) span.reanchored = reanchored;
    return span;
  }

  function line(index, text, span) {
    var out = { text: text, claim: !!span, span: span || null, tc: null };
    if (!span) return out;
    var got = W.resolveSpan(index, span.startId, span.endId);
    if (got.ok) {
      out.tc = got.tc;
      out.start_ms = got.start_ms;
      out.end_ms = got.end_ms;
    } else {
      out.unresolved = got.reason;
    }
    if (span.reanchored) out.reanchored = span.reanchored;
    return out;
  }

  function reactions(ledger) {
    var l = obj(ledger);
    return R.detect({
      words: l.words, sentences: l.sentences, records: l.records, dead_air: l.dead_air,
      prosody: l.prosody === undefined ? null : l.prosody,
    });
  }

  function tenths(ms) {
    return (Math.round(ms / 100) / 10).toFixed(1) + 's';
  }

  function reduceRead(ledger) {
    var l = obj(ledger);
    var recs = list(l.records);
    var index = W.indexWords(l.words);
    var byId = sentenceMap(l);
    var angles = list(l.angles);
    var lines = [];

    var al = angleLine(angles);
    if (al) lines.push({ text: al.text, claim: false, span: null, tc: null });

    var who = speakerNames(recs);
    if (who.names.length) {
      lines.push(line(index, 'Who is in this: ' + who.names.join(', ') + (who.more ? ' and ' + who.more + ' more' : '') +
        ' (named by the read, not by diarization).', recordSpan(l, who.anchor, byId)));
    } else if (who.labelled) {
      lines.push(line(index, 'Who is in this: one voice, the read did not get a name.', null));
    } else {
      lines.push(line(index, 'Who is in this: the read named nobody in ' + recs.length + ' windows.', null));
    }

    var detected = reactions(l);
    var ev = R.first(detected.events);
    var pauseAfter = false;
    if (ev) {
      var span = { startId: ev.startId, endId: ev.endId };
      var probe = W.resolveSpan(index, span.startId, span.endId);
      pauseAfter = ev.gap_after_ms >= REACTION_GAP_MS;
      var rl = line(index, 'First ' + ev.kind + ' at ' + (probe.ok ? probe.tc : '00:00:00') +
        (pauseAfter ? ', with a ' + ev.gap_after_ms + 'ms pause after it.' : ', heard by the read with no pause under it.'), span);
      rl.corroborated = pauseAfter;
      rl.gap_after_ms = ev.gap_after_ms;
      rl.reaction = { kind: ev.kind, conf: ev.conf, sources: ev.sources };
      lines.push(rl);
    } else {
      lines.push(line(index, 'No laugh or reaction found in ' + recs.length + ' windows.', null));
    }

    var energy = obj(l.energy);
    var peaks = list(energy.peaks);
    if (peaks.length) {
      lines.push(line(index, 'Energy peaks at ' + peaks.map(function (p) {
        return W.timecode(obj(p).at_ms);
      }).join(', ') + ' (' + str(energy.source) + ').', { startId: obj(peaks[0]).wordId, endId: obj(peaks[0]).wordId }));
    }

    var topics = collapseTopics(recs);
    if (topics.groups) {
      lines.push(line(index, topics.groups + (topics.groups === 1 ? ' topic: ' : ' topics: ') + topics.printed.join(', ') +
        (topics.more ? ', and ' + topics.more + ' more' : '') +
        (topics.folded ? ' (' + topics.labels + ' labels, ' + topics.folded + ' folded as near-duplicates)' : '') + '.',
        recordSpan(l, topics.anchor, byId)));
    }

    var dead = obj(l.dead_air);
    var gaps = list(dead.gaps);
    if (num(dead.count, 0) > 0 && gaps.length) {
      var g0 = obj(gaps[0]);
      lines.push(line(index, num(dead.count, 0) + ' pauses holding ' + tenths(num(dead.total_ms, 0)) + ' of dead air, first at ' +
        W.timecode(g0.at_ms) + '.', { startId: g0.afterWordId, endId: g0.afterWordId }));
    } else {
      lines.push(line(index, 'No pause reaches ' + num(dead.threshold_ms, DEAD_AIR_MS) + 'ms, so there is no dead air to cut.', null));
    }

    var wins = list(l.windows);
    if (l.capped === true && wins.length) {
      lines.push(line(index, 'Read ' + wins.length + ' windows of ' + list(l.sentences).length +
        ' sentences and stopped at the window cap, so this covers the first ' +
        W.timecode(obj(wins[wins.length - 1]).endMs) + '.', null));
    }

    var claims = 0;
    var unresolved = 0;
    for (var i = 0; i < lines.length; i++) {
      if (!lines[i].claim) continue;
      claims++;
      if (lines[i].tc === null) unresolved++;
    }
    return {
      version: VERSION,
      reactions: { counts: detected.counts, evidence: detected.evidence },
      topics: { printed: topics.printed, groups: topics.groups, labels: topics.labels, folded: topics.folded, more: topics.more },
      angles: angles,
      lines: lines,
      text: lines.map(function (x) {
        return x.text;
      }).join('\n'),
      claims: claims,
      unresolved_claims: unresolved,
      sources: {
        angles: angles.length ? 'the import list' : 'no angle list reached the read',
        angles_named: angles.map(function (a) {
          return a.label;
        }),
        speaker_by_angle: !!(al && al.claim),
        who: 'on-device read',
        reaction: pauseAfter
          ? 'on-device read, timed from word ids, pause after it measured'
          : 'on-device read, timed from word ids, nothing in the timings under it',
        energy: str(energy.source) || 'none',
        dead_air: 'word timings',
        topics: 'on-device read',
      },
    };
  }

  // ---- the plan ----------------------------------------------------------------------------

  function overlaps(aStart, aEnd, bStart, bEnd) {
    // A zero-length stretch (one word with no duration) still sits at its own instant.
    if (aEnd <= aStart) return aStart >= bStart && aStart < bEnd;
    return aStart < bEnd && aEnd > bStart;
  }

  function cutLine(text) {
    return text.length > LINE_CHARS ? text.slice(0, LINE_CUT) + '...' : text;
  }

  function buildPlan(ledger, edits) {
    var l = obj(ledger);
    var eds = list(edits);
    var index = W.indexWords(l.words);
    var ss = list(l.sentences).map(obj);
    var byId = sentenceMap(l);
    var wins = list(l.windows);
    var recs = list(l.records).map(obj);
    var refusals = [];
    var excluded = [];

    for (var e = 0; e < eds.length; e++) {
      var ed = obj(eds[e]);
      if (ed.exclude === undefined || ed.exclude === null) continue;
      var ex = obj(ed.exclude);
      if (!blank(ex.startId)) {
        var got = W.resolveSpan(index, ex.startId, ex.endId === undefined || ex.endId === null ? ex.startId : ex.endId);
        if (got.ok) excluded.push({ start: got.start_ms, end: got.end_ms });
        else refusals.push({ edit: e, kind: 'exclude', reason: got.reason, text: 'Nothing was excluded: ' + got.reason + '.' });
      } else if (ex.startMs !== undefined && ex.startMs !== null) {
        excluded.push({ start: num(ex.startMs, 0), end: num(ex.endMs, 0) });
      } else {
        refusals.push({ edit: e, kind: 'exclude', reason: 'the note named no region', text: 'Nothing was excluded: the note named no region.' });
      }
    }
    var excludedMs = 0;
    for (var x = 0; x < excluded.length; x++) excludedMs += Math.max(0, excluded[x].end - excluded[x].start);
    var isExcluded = function (s) {
      for (var i = 0; i < excluded.length; i++) {
        if (overlaps(num(s.startMs, 0), num(s.endMs, 0), excluded[i].start, excluded[i].end)) return true;
      }
      return false;
    };

    var dur = num(l.duration_ms, 0) || 1;
    var used = new Set();
    var beats = [];
    for (var b = 0; b < BEAT_FUNCTIONS.length; b++) {
      var lo = Math.floor((dur * b) / 6);
      var hi = b === 5 ? dur + 1 : Math.floor((dur * (b + 1)) / 6);
      var pool = recs.filter(function (r) {
        var w = obj(wins[int(r.window, -1)]);
        return num(w.startMs, Infinity) < hi && num(w.endMs, -Infinity) > lo;
      });
      if (!pool.length) pool = recs;
      var rec = null;
      for (var p = 0; p < pool.length; p++) {
        var cand = pool[p];
        if (!rec || num(cand.energy, -1) > num(rec.energy, -1) ||
            (num(cand.energy, -1) === num(rec.energy, -1) && int(cand.window, 0) < int(rec.window, 0))) {
          rec = cand;
        }
      }
      var inRegion = function (s) {
        return overlaps(num(s.startMs, 0), num(s.endMs, 0), lo, hi);
      };
      var quote = null;
      var text = null;
      if (rec && !blank(rec.happened)) {
        var named = byId.get(int(rec.quoteStartId, NaN));
        if (named && !used.has(named.id) && !isExcluded(named) && inRegion(named)) {
          quote = named;
          text = rec.happened.trim();
        }
      }
      if (!quote) {
        for (var si = 0; si < ss.length; si++) {
          var s = ss[si];
          if (used.has(s.id) || !inRegion(s) || isExcluded(s)) continue;
          if (!quote || num(s.words, 0) > num(quote.words, 0)) quote = s;
        }
        if (quote) text = cutLine(str(quote.text));
      }
      if (!quote) continue;
      used.add(quote.id);
      var span = { startId: quote.startId, endId: quote.endId };
      var res = W.resolveSpan(index, span.startId, span.endId);
      beats.push({
        index: beats.length,
        function: BEAT_FUNCTIONS[b],
        window: rec ? int(rec.window, -1) : -1,
        line: text,
        emotion: rec ? str(rec.emotion) : '',
        energy: rec ? int(rec.energy, -1) : -1,
        speaker: rec ? str(rec.speaker) : '',
        span: span,
        tc: res.ok ? res.tc : null,
        start_ms: res.ok ? res.start_ms : null,
        end_ms: res.ok ? res.end_ms : null,
        not_touched: { startId: span.startId, endId: span.endId },
        not_touched_ms: res.ok ? res.end_ms - res.start_ms : 0,
        edited: false,
      });
    }

    for (var k = 0; k < eds.length; k++) {
      var edit = obj(eds[k]);
      if (edit.beat === undefined || edit.beat === null) continue;
      var bi = int(edit.beat, NaN);
      var beat = isFinite(bi) ? beats[bi] : undefined;
      if (!beat) {
        var named_ = isFinite(bi) ? String(bi) : str(edit.beat);
        refusals.push({
          edit: k, kind: 'beat', reason: 'no beat ' + named_,
          text: 'Cannot change beat ' + named_ + ': this plan has ' + beats.length + ' beats.',
        });
        continue;
      }
      if (edit.function !== undefined && edit.function !== null) {
        if (BEAT_FUNCTIONS.indexOf(edit.function) >= 0) {
          beat.function = edit.function;
          beat.edited = true;
        } else {
          refusals.push({
            edit: k, kind: 'function', reason: 'unknown function ' + str(edit.function),
            text: 'Kept ' + beat.function + ': a beat is one of ' + BEAT_FUNCTIONS.join(', ') + '.',
          });
        }
      }
      if (!blank(edit.text)) {
        beat.line = edit.text.trim();
        beat.edited = true;
      }
      if (edit.protect !== undefined && edit.protect !== null) {
        var pr = obj(edit.protect);
        var why = 'the note named no span';
        if (!blank(pr.startId)) {
          var endId = pr.endId === undefined || pr.endId === null ? pr.startId : pr.endId;
          var held = W.resolveSpan(index, pr.startId, endId);
          if (held.ok) {
            beat.not_touched = { startId: pr.startId, endId: endId };
            beat.not_touched_ms = held.end_ms - held.start_ms;
            beat.edited = true;
            why = null;
          } else {
            why = held.reason;
          }
        }
        if (why !== null) {
          refusals.push({
            edit: k, kind: 'protect', reason: why,
            text: 'Cannot hold that span on ' + beat.function + ': ' + why + '. The beat still keeps the line it rests on.',
          });
        }
      }
    }

    return {
      version: VERSION,
      beats: beats,
      functions: BEAT_FUNCTIONS.slice(),
      edits: eds.slice(),
      refusals: refusals,
      excluded_ms: excludedMs,
      lines: beats.map(function (bt) {
        var tc = bt.tc || '00:00:00';
        return bt.function + ' at ' + tc + ': ' + bt.line + '. Will not touch ' + (bt.not_touched_ms / 1000).toFixed(1) +
          's at ' + tc + '.';
      }),
    };
  }

  function clockMs() {
    var perf = typeof performance !== 'undefined' && performance && typeof performance.now === 'function' ? performance : null;
    return perf ? perf.now() : Date.now();
  }

  // Handed no model and no backend: a re-flow can only be arithmetic over the ledger and the edits.
  function reflowPlan(ledger, edits) {
    var t0 = clockMs();
    var plan = buildPlan(ledger, edits);
    plan.reflow_ms = round(clockMs() - t0, 2);
    plan.reread = false;
    return plan;
  }

  function read(ledger, edits) {
    var l = obj(ledger);
    return {
      version: VERSION,
      read: reduceRead(l),
      plan: buildPlan(l, edits),
      windows: list(l.windows),
      fill: fillSummary(l),
      backend: l.backend,
      capped: l.capped,
    };
  }

  var api = {
    VERSION: VERSION, CHARS_PER_TOKEN: CHARS_PER_TOKEN, CONTEXT_TOKENS: CONTEXT_TOKENS,
    OUTPUT_RESERVE_TOKENS: OUTPUT_RESERVE_TOKENS, PROMPT_CEILING_TOKENS: PROMPT_CEILING_TOKENS,
    WORDS_PER_WINDOW: WORDS_PER_WINDOW, MAX_WINDOWS: MAX_WINDOWS, DEAD_AIR_MS: DEAD_AIR_MS,
    SENTENCE_GAP_MS: SENTENCE_GAP_MS, REACTION_GAP_MS: REACTION_GAP_MS, BEAT_FUNCTIONS: BEAT_FUNCTIONS,
    INSTRUCTIONS: INSTRUCTIONS, RECORD_FIELDS: RECORD_FIELDS,
    estTokens: estTokens, sentences: sentences, windowPrompt: windowPrompt, buildWindows: buildWindows,
    assertWindowBudget: assertWindowBudget, recordFill: recordFill, deadAir: deadAir, gapAfter: gapAfter,
    energyPeaks: energyPeaks, normalizeAngles: normalizeAngles, buildLedger: buildLedger, fillSummary: fillSummary,
    MAX_SPEAKERS: MAX_SPEAKERS, normName: normName, isPlaceholderName: isPlaceholderName, speakerNames: speakerNames,
    MAX_TOPICS: MAX_TOPICS, TOPIC_MERGE_AT: TOPIC_MERGE_AT, topicTokens: topicTokens, topicOverlap: topicOverlap,
    collapseTopics: collapseTopics, angleLine: angleLine, recordSpan: recordSpan, reactions: reactions,
    reduceRead: reduceRead, buildPlan: buildPlan, reflowPlan: reflowPlan, read: read,
  };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.MarlowRead = api;
})(typeof window !== 'undefined' ? window : null);
