// Loads the legal texts from the page's own files, once each.

import type { LegalTab } from '../../router';

const cache = new Map<LegalTab, string>();

export function cachedLegalText(tab: LegalTab): string | undefined {
  return cache.get(tab);
}

export async function loadLegalText(tab: LegalTab): Promise<string> {
  const hit = cache.get(tab);
  if (hit !== undefined) return hit;
  const response = await fetch(`/legal/${tab}.md`);
  // A missing file is answered with the page itself; that is no legal text.
  const type = response.headers.get('content-type') ?? '';
  if (!response.ok || type.includes('text/html')) throw new Error(`HTTP ${response.status}`);
  const text = await response.text();
  cache.set(tab, text);
  return text;
}
