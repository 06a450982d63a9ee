// Reads a Studio session back out of a test's key-value map as the store holds it, without the
// page's own reader: a document stored whole, or an index whose parts are put back in order.
// Throws on a part that is missing, so a test never reads half a session as a whole one.
export function storedSession(store, key, ns = 'studio-session') {
  const at = (k) => ns + '\u0000' + k;
  const text = store.get(at(key));
  if (typeof text !== 'string') return null;
  const d = JSON.parse(text);
  if (d.v !== 2) return d;
  const doc = structuredClone(d.rest);
  doc.savedAt = d.savedAt;
  for (const { key: k, at: path, how } of d.parts) {
    if (!store.has(at(k))) throw new Error(`the part ${k} of ${key} is not stored`);
    const value = JSON.parse(store.get(at(k)));
    const parent = path.slice(0, how === 'set' ? -1 : path.length).reduce((o, step) => o[step], doc);
    if (how === 'set') parent[path[path.length - 1]] = value;
    else if (how === 'push') parent.push(value);
    else parent.push(...value);
  }
  return doc;
}
