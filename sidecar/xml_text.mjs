// The one escaper of every XML file the sidecars write (the markers export, the interchange
// timelines, the multi-camera timeline). Text that reaches XML comes from the person (marker
// names and notes, clip and file names, caption words) and may hold anything JSON can: what
// XML 1.0 cannot carry at all (C0 controls other than tab, line feed and carriage return,
// U+FFFE, U+FFFF, lone surrogates) is dropped, so every parser reads the file; markup is
// escaped; line breaks and tabs go as character references so an attribute value keeps them
// through a parser's normalisation.
export function xmlText(text) {
  return xmlChars(text)
    .replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;").replace(/'/g, "&apos;")
    .replace(/\n/g, "&#10;").replace(/\r/g, "&#13;").replace(/\t/g, "&#9;");
}

// The text without what XML 1.0 cannot carry, nothing else changed (for a value that is encoded
// further, such as a URL, before it is escaped).
export function xmlChars(text) {
  return String(text).replace(/[^\t\n\r\u0020-\uD7FF\uE000-\uFFFD\u{10000}-\u{10FFFF}]/gu, "");
}
