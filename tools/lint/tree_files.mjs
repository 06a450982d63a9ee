// The files a lint reads: every file under the given folders of `root` whose name matches
// `pattern`, as sorted paths from the root with forward slashes. node_modules is never entered,
// and a folder that is missing gives nothing.
import fs from 'node:fs';
import path from 'node:path';

export function filesUnder(root, folders, pattern) {
  const out = [];
  const walk = (rel) => {
    for (const entry of fs.readdirSync(path.join(root, rel), { withFileTypes: true })) {
      const child = path.posix.join(rel, entry.name);
      if (entry.isDirectory() && entry.name !== 'node_modules') walk(child);
      else if (entry.isFile() && pattern.test(entry.name)) out.push(child);
    }
  };
  for (const folder of folders) if (fs.existsSync(path.join(root, folder))) walk(folder);
  return out.sort();
}
