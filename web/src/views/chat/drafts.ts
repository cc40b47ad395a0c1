// What the user has typed and attached for each session (and each new task) but not sent: kept in
// the page's local storage under the session's id, so that it stays with its session across a
// switch and a reload, and never shows in another one. A draft goes when its message is sent or
// its session deleted; one left behind (a new task never sent) goes after DRAFT_KEEP_DAYS.

export interface Draft {
  text: string;
  attachments: string[];
  /** Attachments picked in the desktop's file dialog, which the pick grants to this session. */
  picked?: string[];
}

interface StoredDraft extends Draft {
  /** When it was last changed (milliseconds since the epoch). */
  at: number;
}

const PREFIX = 'zelvik.chat.draft.';
export const DRAFT_KEEP_DAYS = 30;

// Where storage is refused (a private window's quota), the drafts last for this page only.
const memory = new Map<string, StoredDraft>();

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function parse(raw: string | null): StoredDraft | null {
  if (raw === null) return null;
  try {
    const v = JSON.parse(raw) as Partial<StoredDraft>;
    if (typeof v.text !== 'string' || !Array.isArray(v.attachments)) return null;
    const strings = (list: unknown[] | undefined) => (list ?? []).filter((x): x is string => typeof x === 'string');
    return { text: v.text, attachments: strings(v.attachments), picked: strings(v.picked), at: typeof v.at === 'number' ? v.at : 0 };
  } catch {
    return null;
  }
}

const isEmpty = (d: Draft) => d.text === '' && d.attachments.length === 0;

export function readDraft(id: string | null): Draft | null {
  if (!id) return null;
  const d = memory.get(id) ?? parse(storage()?.getItem(PREFIX + id) ?? null);
  if (!d) return null;
  return { text: d.text, attachments: d.attachments, picked: d.picked };
}

/** Keeps the session's draft; an empty one is removed. */
export function writeDraft(id: string | null, d: Draft, now = Date.now()): void {
  if (!id) return;
  if (isEmpty(d)) return removeDraft(id);
  const stored: StoredDraft = { text: d.text, attachments: d.attachments, picked: d.picked?.filter((p) => d.attachments.includes(p)), at: now };
  try {
    const s = storage();
    if (!s) throw new Error('no storage');
    s.setItem(PREFIX + id, JSON.stringify(stored));
    memory.delete(id);
  } catch {
    memory.set(id, stored);
  }
}

export function removeDraft(id: string | null): void {
  if (!id) return;
  memory.delete(id);
  try {
    storage()?.removeItem(PREFIX + id);
  } catch {
    // Nothing kept there.
  }
}

/** A message the core refused, given back to its session's draft, with the refusal. */
export interface Returned {
  sessionId: string;
  error: string;
}
const returnedListeners = new Set<(r: Returned) => void>();

/** Tells the message box when a refused message comes back into a session's draft. */
export function onReturned(f: (r: Returned) => void): () => void {
  returnedListeners.add(f);
  return () => returnedListeners.delete(f);
}

/**
 * A message the core refused goes back into its session's draft, so nothing typed is lost: into
 * an empty box as it was, before what was typed since otherwise; its attachments join the draft's.
 */
export function returnToDraft(id: string, message: Draft, error: string): void {
  const d = readDraft(id) ?? { text: '', attachments: [], picked: [] };
  const text = d.text === '' || d.text === message.text ? message.text : `${message.text}\n\n${d.text}`;
  const attachments = [...new Set([...message.attachments, ...d.attachments])];
  const picked = [...new Set([...(message.picked ?? []), ...(d.picked ?? [])])];
  writeDraft(id, { text, attachments, picked });
  returnedListeners.forEach((f) => f({ sessionId: id, error }));
}

/** The core answered a new task under another id: its draft follows it. */
export function moveDraft(from: string, to: string): void {
  const d = readDraft(from);
  removeDraft(from);
  if (d) writeDraft(to, d);
}

/** Drops the drafts not changed for DRAFT_KEEP_DAYS (new tasks left behind). */
export function pruneDrafts(now = Date.now()): void {
  const s = storage();
  if (!s) return;
  const old = now - DRAFT_KEEP_DAYS * 24 * 3600 * 1000;
  const keys: string[] = [];
  for (let i = 0; i < s.length; i++) {
    const k = s.key(i);
    if (k?.startsWith(PREFIX)) keys.push(k);
  }
  for (const k of keys) {
    const d = parse(s.getItem(k));
    if (!d || d.at < old) s.removeItem(k);
  }
}
