// Paths as the core shows them (already resolved, `/`-separated on this system).

/** The folder to open for a listed path: the path itself, or for a file (`name.ext`) its folder. */
export function folderOf(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, '');
  const cut = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  const last = trimmed.slice(cut + 1);
  // A leading dot names a hidden folder (`.zelvik`), not an extension.
  const isFile = /^[^.].*\.[^.]+$/.test(last);
  return isFile && cut > 0 ? trimmed.slice(0, cut) : trimmed || path;
}
