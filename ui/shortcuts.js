// The one list of every key Marlow answers. The help window prints it, the menu's accelerators
// and the Studio page's key router are checked against it, so the sheet and the handlers cannot
// disagree. Published as window.MarlowShortcuts in a page and as the module's export elsewhere.
(function (root) {
  'use strict';

  var VERSION = 1;

  var GROUPS = [
    {
      id: 'app',
      title: 'Every window',
      note: 'These work from the Editor, Studio and Trimhall. New Project, Add Sound, Export and Keyboard Shortcuts ' +
        'act on the Editor when it has focus and its web build supports it, and on Studio otherwise.',
    },
    { id: 'studio', title: 'Studio', note: 'The desktop editor. Keys are ignored while a text field has focus.' },
    {
      id: 'trimhall',
      title: 'Trimhall',
      note: 'Trimhall is driven by its buttons; it claims no keys of its own beyond the ones above.',
    },
  ];

  function app(mods, key, what, menu, accel) {
    return { group: 'app', mods: mods, key: key, what: what, menu: menu, accel: accel };
  }
  // A key the desktop's window system owns; `linux` is the same action on a Linux desktop.
  function os(mods, key, what, linux) {
    return { group: 'app', mods: mods, key: key, what: what, os: true, linux: linux };
  }
  // A Studio key: `js` is either {mod: letter, shift: bool} (Command or Control with the letter)
  // or the list of key values the router matches.
  function studio(mods, key, what, js) {
    return { group: 'studio', mods: mods, key: key, what: what, js: js };
  }
  function mod(letter, shift) {
    return { mod: letter, shift: !!shift };
  }

  var ROWS = [
    app(['cmd', 'shift'], 'E', 'Back to the Editor', 'focus-main', 'CmdOrCtrl+Shift+E'),
    app(['cmd', 'shift'], 'S', 'Open Studio', 'open-studio', 'CmdOrCtrl+Shift+S'),
    app(['cmd', 'shift'], 'C', 'Open Trimhall', 'open-trimhall', 'CmdOrCtrl+Shift+C'),
    app(['cmd', 'shift'], 'N',
      'New project. In the Editor, the Create Project dialog. In Studio, a fresh timeline: press it twice when there is work on it.',
      'new-project', 'CmdOrCtrl+Shift+N'),
    app(['cmd'], 'R', 'Reload this window. The way back from a dropped connection.', 'reload-window', 'CmdOrCtrl+R'),
    app(['cmd', 'alt'], 'S',
      'Add sound. In the Editor, Sound mode with the Brush. In Studio, the library places sounds on Studio\u2019s sound lane.',
      'add-sound', 'CmdOrCtrl+Alt+S'),
    app(['cmd', 'alt'], 'E',
      'Export. In the Editor, the Export dialog. In Studio, the same mastered mix as an .m4a (audio only).',
      'export-audio', 'CmdOrCtrl+Alt+E'),
    app(['cmd'], '/', 'Keyboard shortcuts. In the Editor, the Editor\u2019s own keys. Elsewhere, this sheet.',
      'open-help', 'CmdOrCtrl+/'),
    app(['cmd'], 'Q', 'Quit Marlow. An edit still saving gets a moment to finish first.', 'quit-marlow', 'CmdOrCtrl+Q'),
    os(['cmd'], '`', 'Cycle through Marlow\u2019s windows', { mods: ['alt'], key: '`' }),
    os(['cmd'], 'W', 'Close this window', { mods: ['alt'], key: 'F4' }),
    os(['ctrl'], 'F2', 'Open the menu bar: About, Diagnostics, Licences, Check for Updates', { mods: [], key: 'F10' }),
    studio(['cmd'], 'K', 'Open the intent bar', mod('k')),
    studio(['cmd'], 'Z', 'Undo', mod('z')),
    studio(['cmd', 'shift'], 'Z', 'Redo', mod('z', true)),
    studio(['cmd'], 'A', 'Select every clip', mod('a')),
    studio(['cmd'], 'I', 'Import footage', mod('i')),
    studio(['cmd'], 'O', 'Open the project panel: name, files, recent projects', mod('o')),
    studio([], 'Space', 'Play or pause', [' ']),
    studio([], 'L', 'Play forward. Press again for 2x, 4x, 8x', ['l', 'L']),
    studio([], 'J', 'Play backwards, same again for speed', ['j', 'J']),
    studio([], 'K', 'Stop', ['k', 'K']),
    studio([], 'M', 'Drop a marker at the playhead, or take it off', ['m']),
    studio(['shift'], 'M', 'Go to the next marker', ['M']),
    studio([], 'I', 'Mark in', ['i', 'I']),
    studio([], 'O', 'Mark out. Play runs the marked range', ['o', 'O']),
    studio([], 'X', 'Clear the marked range', ['x', 'X']),
    studio([], '?', 'The keyboard sheet', ['?']),
    studio([], 'V', 'Select tool', ['v', 'V']),
    studio([], 'B', 'Blade tool', ['b', 'B']),
    studio([], 'S', 'Snap on or off', ['s', 'S']),
    studio([], 'Backspace', 'Delete the selection and close the gap', ['Backspace']),
    studio([], 'Delete', 'Delete the selection and leave the gap', ['Delete']),
    studio([], 'Home', 'Go to the start', ['Home']),
    studio([], 'End', 'Go to the end', ['End']),
    studio([], '\u2190 \u2192', 'Step one frame. Hold Shift for a second at a time.', ['ArrowLeft', 'ArrowRight']),
    studio(['shift'], 'Z', 'Zoom the timeline to fit', ['z', 'Z']),
    studio([], '+', 'Zoom in', ['=', '+']),
    // The sheet prints the minus sign; the router matches the hyphen key.
    studio([], '\u2212', 'Zoom out', ['-']),
    studio([], 'Esc', 'Close the card in front of you, or clear the selection when there is none', ['Escape']),
  ];

  var GLYPHS = { cmd: '\u2318', shift: '\u21e7', alt: '\u2325', ctrl: '\u2303' };

  function format(row) {
    var out = '';
    var mods = row && row.mods ? row.mods : [];
    for (var i = 0; i < mods.length; i++) {
      out += Object.prototype.hasOwnProperty.call(GLYPHS, mods[i]) ? GLYPHS[mods[i]] : String(mods[i]);
    }
    return out + (row && row.key != null ? String(row.key) : '');
  }

  // Where Command is Control: the key as a Linux desktop names it ("Ctrl+Shift+E"), with the
  // desktop's own key for a row the window system owns.
  var WORDS = { cmd: 'Ctrl', ctrl: 'Ctrl', shift: 'Shift', alt: 'Alt' };
  function formatFor(row, system) {
    if (system === 'mac') return format(row);
    var r = row && row.os && row.linux ? row.linux : row;
    var parts = [];
    var mods = r && r.mods ? r.mods : [];
    for (var i = 0; i < mods.length; i++) {
      var word = Object.prototype.hasOwnProperty.call(WORDS, mods[i]) ? WORDS[mods[i]] : String(mods[i]);
      if (parts.indexOf(word) < 0) parts.push(word);
    }
    parts.push(r && r.key != null ? String(r.key) : '');
    return parts.join('+');
  }

  function rowsFor(groupId) {
    return ROWS.filter(function (r) { return r.group === groupId; });
  }
  function menuRows() {
    return ROWS.filter(function (r) { return !!r.menu; });
  }
  function studioRows() {
    return ROWS.filter(function (r) { return r.js != null; });
  }

  // What the sheet prints for a build: its groups in order, each with its note and rows. A build
  // that shows no Studio or Trimhall window (`surfaces` exactly false) prints only the keys of
  // every window, without the ones that open or act on those surfaces.
  var SURFACE_MENUS = ['open-studio', 'open-trimhall', 'new-project', 'add-sound', 'export-audio'];
  var HIDDEN_NOTE = 'These work from every window.';
  function sheet(surfaces) {
    var hidden = surfaces === false;
    var out = [];
    for (var i = 0; i < GROUPS.length; i++) {
      var g = GROUPS[i];
      if (hidden && g.id !== 'app') continue;
      var rows = rowsFor(g.id).filter(function (r) { return !(hidden && r.menu && SURFACE_MENUS.indexOf(r.menu) >= 0); });
      out.push({ id: g.id, title: g.title, note: hidden && g.id === 'app' ? HIDDEN_NOTE : g.note, rows: rows });
    }
    return out;
  }

  var api = {
    VERSION: VERSION, GROUPS: GROUPS, ROWS: ROWS, format: format, formatFor: formatFor, rowsFor: rowsFor, menuRows: menuRows,
    studioRows: studioRows, sheet: sheet,
  };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.MarlowShortcuts = api;
})(typeof window !== 'undefined' ? window : null);
