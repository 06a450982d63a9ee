// A small stand-in for a browser window, enough to run the program's page scripts under node:
// a clock the test advances, a DOM built from the page's own markup, the network channels the
// telemetry guard wraps (each records what would have left the page), a mutation observer, and
// the shell's page API with answers the test scripts.
import vm from 'node:vm';
import fs from 'node:fs';

const PAGE_COMMANDS = fs.readFileSync(new URL('../../../ui/page-commands.js', import.meta.url), 'utf8');

export async function flush() {
  for (let i = 0; i < 8; i++) await new Promise((r) => setImmediate(r));
}

export class Clock {
  constructor(start = 1_700_000_000_000) {
    this.now = start;
    this.timers = [];
    this.seq = 0;
  }
  setTimeout(fn, ms = 0) {
    const id = ++this.seq;
    this.timers.push({ id, at: this.now + Math.max(0, Number(ms) || 0), fn });
    return id;
  }
  clearTimeout(id) {
    this.timers = this.timers.filter((t) => t.id !== id);
  }
  // Runs every timer due within ms, in time order, letting promises settle in between.
  async tick(ms) {
    const end = this.now + ms;
    for (;;) {
      await flush();
      const due = this.timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at || a.id - b.id)[0];
      if (!due) break;
      this.timers = this.timers.filter((t) => t !== due);
      this.now = due.at;
      due.fn();
    }
    this.now = end;
    await flush();
  }
}

// ---------------------------------------------------------------- DOM

const VOID = new Set(['meta', 'link', 'img', 'input', 'br', 'hr', 'source', 'base']);
const RAW = new Set(['script', 'style']);

class FakeClassList {
  constructor(el) { this.el = el; }
  _list() { return (this.el.getAttribute('class') || '').split(/\s+/).filter(Boolean); }
  contains(c) { return this._list().includes(c); }
  add(...cs) { const l = this._list(); for (const c of cs) if (!l.includes(c)) l.push(c); this.el._setRaw('class', l.join(' ')); }
  remove(...cs) { this.el._setRaw('class', this._list().filter((c) => !cs.includes(c)).join(' ')); }
  toggle(c, force) {
    const on = force === undefined ? !this.contains(c) : !!force;
    if (on) this.add(c); else this.remove(c);
    return on;
  }
}

export class FakeNode extends EventTarget {
  constructor(doc, nodeType) {
    super();
    this.ownerDocument = doc;
    this.nodeType = nodeType;
    this.childNodes = [];
    this.parentNode = null;
  }
  appendChild(child) {
    if (child.parentNode) child.parentNode.removeChild(child);
    child.parentNode = this;
    this.childNodes.push(child);
    this.ownerDocument?._mutated(this, [child]);
    return child;
  }
  replaceChild(child, old) {
    const i = this.childNodes.indexOf(old);
    if (i === -1) throw new Error('replaceChild: not a child of this node');
    if (child.parentNode) child.parentNode.removeChild(child);
    this.childNodes.splice(this.childNodes.indexOf(old), 1, child);
    old.parentNode = null;
    child.parentNode = this;
    this.ownerDocument?._mutated(this, [child]);
    return old;
  }
  removeChild(child) {
    const i = this.childNodes.indexOf(child);
    if (i !== -1) this.childNodes.splice(i, 1);
    child.parentNode = null;
    return child;
  }
  get firstChild() { return this.childNodes[0] || null; }
  get textContent() { return this.childNodes.map((c) => c.textContent).join(''); }
  set textContent(v) {
    this.childNodes = [];
    if (v !== '' && v !== null && v !== undefined) {
      const t = new FakeText(this.ownerDocument, String(v));
      t.parentNode = this;
      this.childNodes.push(t);
    }
  }
}

export class FakeText extends FakeNode {
  constructor(doc, text) { super(doc, 3); this.data = text; }
  get textContent() { return this.data; }
  set textContent(v) { this.data = String(v); }
}

export class FakeElement extends FakeNode {
  constructor(doc, tag) {
    super(doc, 1);
    this.tagName = tag.toUpperCase();
    this.localName = tag.toLowerCase();
    this._attrs = new Map();
    this.classList = new FakeClassList(this);
    this.style = {};
    this.disabled = false;
    this.checked = false;
  }
  _setRaw(name, value) { this._attrs.set(name, String(value)); }
  getAttribute(name) { const v = this._attrs.get(String(name).toLowerCase()); return v === undefined ? null : v; }
  setAttribute(name, value) { this._setRaw(String(name).toLowerCase(), value); }
  removeAttribute(name) { this._attrs.delete(String(name).toLowerCase()); }
  hasAttribute(name) { return this._attrs.has(String(name).toLowerCase()); }
  get id() { return this.getAttribute('id') || ''; }
  set id(v) { this.setAttribute('id', v); }
  get className() { return this.getAttribute('class') || ''; }
  set className(v) { this.setAttribute('class', v); }
  get type() { return this.getAttribute('type') || ''; }
  set type(v) { this.setAttribute('type', v); }
  get hash() { const h = this.getAttribute('href') || ''; const i = h.indexOf('#'); return i === -1 ? '' : h.slice(i); }
  focus() { this.ownerDocument.activeElement = this; }
  click() { this.dispatchEvent(new Event('click', { cancelable: true })); }
  get children() { return this.childNodes.filter((c) => c.nodeType === 1); }
  get innerHTML() { return this.textContent; }
  set innerHTML(v) { this.childNodes = []; for (const n of parseHtml(this.ownerDocument, String(v))) this.appendChild(n); }
  replaceChildren(...nodes) { this.childNodes = []; for (const n of nodes) this.appendChild(n); }
  *walk() {
    for (const c of this.childNodes) {
      if (c.nodeType !== 1) continue;
      yield c;
      yield* c.walk();
    }
  }
  querySelectorAll(selector) {
    // The few selectors the page scripts use: "[a],[b]", "#id", "tag", ".class", and a descendant
    // of one (".row .line").
    const one = (el, p) => {
      if (p.startsWith('[') && p.endsWith(']')) return el.hasAttribute(p.slice(1, -1));
      if (p.startsWith('#')) return el.id === p.slice(1);
      if (p.startsWith('.')) return el.classList.contains(p.slice(1));
      return el.localName === p.toLowerCase();
    };
    const chain = (el, steps) => {
      if (!one(el, steps.at(-1))) return false;
      let rest = steps.slice(0, -1);
      for (let n = el.parentNode; rest.length && n && n !== this && n.nodeType === 1; n = n.parentNode) {
        if (one(n, rest.at(-1))) rest = rest.slice(0, -1);
      }
      return rest.length === 0;
    };
    const parts = selector.split(',').map((s) => s.trim().split(/\s+/));
    return [...this.walk()].filter((el) => parts.some((steps) => chain(el, steps)));
  }
  querySelector(selector) { return this.querySelectorAll(selector)[0] || null; }
}

// Elements that load something: their src or href is an accessor on the prototype, as in a
// browser, and setting it records a load.
function loader(prop, kind) {
  return class extends FakeElement {
    get [prop]() { return this.getAttribute(prop) || ''; }
    set [prop](v) {
      this._setRaw(prop, v);
      this.ownerDocument.env.loads.push({ kind, url: String(v) });
    }
  };
}
export const ELEMENT_CLASSES = {
  script: loader('src', 'script'),
  img: loader('src', 'image'),
  iframe: loader('src', 'iframe'),
  link: loader('href', 'stylesheet'),
};

export function parseHtml(doc, html) {
  const roots = [];
  const stack = [];
  const push = (node) => { if (stack.length) stack[stack.length - 1].appendChild(node); else roots.push(node); };
  const re = /<!--[\s\S]*?-->|<!doctype[^>]*>|<\/([a-zA-Z0-9]+)\s*>|<([a-zA-Z0-9]+)((?:\s+[^\s=>\/]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+))?)*)\s*\/?>|([^<]+)/gi;
  let m;
  while ((m = re.exec(html))) {
    if (m[1]) {
      const tag = m[1].toLowerCase();
      for (let i = stack.length - 1; i >= 0; i--) {
        if (stack[i].localName === tag) { stack.length = i; break; }
      }
    } else if (m[2]) {
      const tag = m[2].toLowerCase();
      const el = doc.createElement(tag);
      const attrRe = /([^\s=>\/]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))?/g;
      let a;
      while ((a = attrRe.exec(m[3] || ''))) el._setRaw(a[1].toLowerCase(), decode(a[2] ?? a[3] ?? a[4] ?? ''));
      if (el.hasAttribute('checked')) el.checked = true;
      push(el);
      if (RAW.has(tag)) {
        // Found in the markup as it is (lower-casing the whole page for every script and style
        // costs more than the rest of the parse).
        const closeRe = new RegExp('</' + tag, 'gi');
        closeRe.lastIndex = re.lastIndex;
        const close = closeRe.exec(html)?.index ?? -1;
        const body = html.slice(re.lastIndex, close === -1 ? html.length : close);
        el.appendChild(new FakeText(doc, body));
        re.lastIndex = close === -1 ? html.length : html.indexOf('>', close) + 1;
      } else if (!VOID.has(tag) && !m[0].endsWith('/>')) {
        stack.push(el);
      }
    } else if (m[4] && !m[0].startsWith('<')) {
      push(new FakeText(doc, decode(m[4])));
    }
  }
  return roots;
}

function decode(s) {
  return s.replace(/&(amp|lt|gt|quot|#39|nbsp);/g, (_, e) => ({ amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'", nbsp: '\u00a0' })[e]);
}

export class FakeDocument extends FakeNode {
  constructor(env) {
    super(null, 9);
    this.ownerDocument = this;
    this.env = env;
    this.activeElement = null;
    this.readyState = 'loading';
    this.documentElement = this.createElement('html');
    this.childNodes = [this.documentElement];
    this.documentElement.parentNode = this;
    this.body = null;
    this.title = '';
  }
  get baseURI() { return this.env.location.href; }
  createElement(tag) {
    const C = ELEMENT_CLASSES[String(tag).toLowerCase()] || FakeElement;
    return new C(this, String(tag));
  }
  createTextNode(text) { return new FakeText(this, text); }
  getElementById(id) {
    for (const el of this.documentElement.walk()) if (el.id === id) return el;
    return null;
  }
  querySelectorAll(sel) { return this.documentElement.querySelectorAll(sel); }
  querySelector(sel) { return this.documentElement.querySelector(sel); }
  _mutated(target, added) {
    for (const o of this.env.observers) o._record(target, added);
  }
  // Loads a page's markup into the document, as the parser would (no mutation records).
  load(html) {
    const observers = this.env.observers;
    this.env.observers = [];
    const nodes = parseHtml(this, html);
    const html0 = nodes.find((n) => n.localName === 'html');
    if (html0) {
      this.documentElement = html0;
      html0.parentNode = this;
      this.childNodes = [html0];
    }
    this.body = this.documentElement.querySelector('body');
    this.head = this.documentElement.querySelector('head');
    const title = this.documentElement.querySelector('title');
    this.title = title ? title.textContent : '';
    this.env.observers = observers;
  }
}

class FakeMutationObserver {
  constructor(env, callback) { this.env = env; this.callback = callback; this.pending = []; }
  observe() { this.env.observers.push(this); }
  disconnect() { this.env.observers = this.env.observers.filter((o) => o !== this); }
  _record(target, added) {
    const first = this.pending.length === 0;
    this.pending.push({ target, addedNodes: added });
    if (first) queueMicrotask(() => { const r = this.pending; this.pending = []; this.callback(r, this); });
  }
}

// ---------------------------------------------------------------- location

function makeLocation(env, href) {
  let url = new URL(href);
  const loc = {
    get href() { return url.href; },
    get protocol() { return url.protocol; },
    get host() { return url.host; },
    get hostname() { return url.hostname; },
    get port() { return url.port; },
    get origin() { return url.protocol === 'marlow:' ? 'marlow://' + url.host : url.origin; },
    get pathname() { return url.pathname; },
    get search() { return url.search; },
    get hash() { return url.hash; },
    set hash(h) { url.hash = h; },
    replace(to) { env.navigations.push({ how: 'replace', url: String(to) }); },
    assign(to) { env.navigations.push({ how: 'assign', url: String(to) }); },
    reload() { env.navigations.push({ how: 'reload' }); },
    toString() { return url.href; },
    _set(h) { url = new URL(h); },
  };
  return loc;
}

// ---------------------------------------------------------------- the window

export function makeEnv({ url = 'https://editor.example/', clock = new Clock(), label = 'main', shell = true,
  answers = {}, html = null } = {}) {
  const env = {
    clock, loads: [], requests: [], calls: [], navigations: [], warnings: [], errors: [], observers: [],
    answers, shellPresent: shell,
  };
  env.location = makeLocation(env, url);
  const target = new EventTarget();
  const win = {};
  env.window = win;
  env.document = new FakeDocument(env);
  if (html !== null) env.document.load(html);

  class FakeXhr extends EventTarget {
    open(method, u) { this._method = method; this._url = String(u); this.readyState = 1; }
    send(body) { env.requests.push({ kind: 'xhr', url: this._url, body }); }
  }
  class FakeSocket {
    constructor(u, protocols) { this.url = String(u); this.protocols = protocols; env.requests.push({ kind: 'websocket', url: this.url }); }
  }
  FakeSocket.CONNECTING = 0; FakeSocket.OPEN = 1; FakeSocket.CLOSING = 2; FakeSocket.CLOSED = 3;

  class FakeDate extends Date {
    constructor(...a) { if (a.length === 0) super(clock.now); else super(...a); }
    static now() { return clock.now; }
  }

  env.fetchFails = false;
  Object.assign(win, {
    window: win, self: win, document: env.document, location: env.location,
    console: {
      log() {}, info() {}, error: (...a) => env.errors.push(a.join(' ')), warn: (...a) => env.warnings.push(a.join(' ')),
    },
    setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
    clearTimeout: (id) => clock.clearTimeout(id),
    addEventListener: target.addEventListener.bind(target),
    removeEventListener: target.removeEventListener.bind(target),
    dispatchEvent: target.dispatchEvent.bind(target),
    Event, CustomEvent, EventTarget, URL, URLSearchParams, Response, Date: FakeDate,
    fetch: (input, init) => {
      const u = typeof input === 'string' ? input : input.url;
      env.requests.push({ kind: 'fetch', url: String(u), init });
      if (env.fetchFails) return Promise.reject(new TypeError('Load failed'));
      if (env.fetchHangs) return new Promise(() => {});
      return Promise.resolve(new Response('ok', { status: 200 }));
    },
    XMLHttpRequest: FakeXhr,
    WebSocket: FakeSocket,
    navigator: { sendBeacon: (u, body) => { env.requests.push({ kind: 'beacon', url: String(u), body }); return true; } },
    Element: FakeElement,
    HTMLScriptElement: ELEMENT_CLASSES.script,
    HTMLImageElement: ELEMENT_CLASSES.img,
    HTMLIFrameElement: ELEMENT_CLASSES.iframe,
    HTMLLinkElement: ELEMENT_CLASSES.link,
    MutationObserver: function (cb) { return new FakeMutationObserver(env, cb); },
    matchMedia: () => ({ matches: false }),
  });
  if (shell) installShell(env, label);
  vm.createContext(win);
  // The pages' list of commands, which every local page loads first (its calls go through it).
  run(env, PAGE_COMMANDS, 'page-commands.js');
  return env;
}

// The shell's page API: records every call and answers from env.answers[command], a value or a
// function (args) -> value, or throws (rejects) when the answer is an Error.
export function installShell(env, label = 'main') {
  env.window.__MARLOW_SHELL__ = {
    invoke(command, args) {
      env.calls.push({ command, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      let a = env.answers[command];
      try {
        if (typeof a === 'function') a = a(args);
      } catch (e) {
        return Promise.reject(e);
      }
      if (a instanceof Error) return Promise.reject(a.message);
      if (a && typeof a.then === 'function') return a;
      if (a === undefined) return Promise.reject(`Command ${command} not found`);
      return Promise.resolve(a);
    },
    currentWindow: { label },
  };
}

// Runs `code` in the page. On a page of modules (env.exports, from page_modules.mjs) the code
// reads the modules' exports as names, as their own files do, and may not assign them.
export function run(env, code, filename = 'page-script.js') {
  if (!env.exports) return vm.runInContext(code, env.window, { filename });
  env.window.__pageExports = env.exports;
  return vm.runInContext(`with (__pageExports) {\n${code}\n}`, env.window, { filename });
}

// Bridge events the page sent, as {event, data}.
export function bridgeEvents(env) {
  return env.calls.filter((c) => c.command === 'log_bridge_event').map((c) => c.args);
}

// The inline scripts of a page (script elements without src); a page has one.
export function inlineScript(html) {
  return inlineScriptsAt(html).map((s) => s.text);
}

// The same, each with the page line its text starts on (1-based), for a reader that reports lines.
export function inlineScriptsAt(html) {
  const re = /<script(\s[^>]*)?>([\s\S]*?)<\/script>/gi;
  const found = [];
  let m;
  while ((m = re.exec(html))) {
    if (/\ssrc\s*=/.test(m[1] || '')) continue;
    const start = m.index + m[0].indexOf('>') + 1;
    found.push({ text: m[2], line: html.slice(0, start).split('\n').length });
  }
  return found;
}

// The value of an expression in the page, copied out of the page's realm (so deepEqual compares
// plain values, not objects of another realm's prototypes).
export function value(env, code) {
  const v = run(env, code);
  return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
}
