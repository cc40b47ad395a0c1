// The page's own state kept in local storage (the core never reads it): the selected role, the open
// session, the sidebar's width and folding, and the chat screen's first-run flags.

export const DEFAULT_ROLE_ID = 'zelvik';
export const SIDEBAR_MIN = 180;
export const SIDEBAR_MAX = 480;
export const SIDEBAR_DEFAULT = 252;

const KEYS = {
  role: 'zelvik.selectedRole',
  session: 'zelvik.currentSession',
  sidebarWidth: 'zelvik.sidebarWidth',
  sidebarCollapsed: 'zelvik.sidebarCollapsed',
  welcomeShown: 'zelvik.chat.welcomeShown',
  riskConfirmed: 'zelvik.chat.riskConfirmed',
  greeted: 'zelvik.chat.greeted',
} as const;

export type PageStateKey = keyof typeof KEYS;

function read(key: PageStateKey): string | null {
  try {
    return window.localStorage.getItem(KEYS[key]);
  } catch {
    return null;
  }
}

function write(key: PageStateKey, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(KEYS[key]);
    else window.localStorage.setItem(KEYS[key], value);
  } catch {
    // Storage can be unavailable; the value then lasts for this page only.
  }
}

export function storedRole(): string {
  const v = read('role');
  return v && v.trim() !== '' ? v : DEFAULT_ROLE_ID;
}
export function storeRole(id: string): void {
  write('role', id);
}

export function storedSession(): string | null {
  return read('session');
}
export function storeSession(id: string | null): void {
  write('session', id);
}

export function clampSidebarWidth(value: number): number {
  if (!Number.isFinite(value)) return SIDEBAR_DEFAULT;
  return Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, Math.round(value)));
}
export function storedSidebarWidth(): number {
  const v = read('sidebarWidth');
  return v === null ? SIDEBAR_DEFAULT : clampSidebarWidth(Number(v));
}
export function storeSidebarWidth(width: number): void {
  write('sidebarWidth', String(clampSidebarWidth(width)));
}
export function storedSidebarCollapsed(): boolean {
  return read('sidebarCollapsed') === '1';
}
export function storeSidebarCollapsed(collapsed: boolean): void {
  write('sidebarCollapsed', collapsed ? '1' : '0');
}

export function flag(key: 'welcomeShown' | 'riskConfirmed' | 'greeted'): boolean {
  return read(key) === '1';
}
export function setFlag(key: 'welcomeShown' | 'riskConfirmed' | 'greeted'): void {
  write(key, '1');
}

/** A random version-4 UUID, hyphenated. */
export function randomUuid(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
