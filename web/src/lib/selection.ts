// What the main layout has chosen: the role and the open session. The sidebar, the chat screen
// and the settings (the open session's file access) share it; the core keeps no notion of either.

import { useSyncExternalStore } from 'react';
import { storedRole, storeRole, storeSession, DEFAULT_ROLE_ID } from './pageState';
import type { CharacterView } from './types/character';

interface Selection {
  roleId: string;
  roles: CharacterView[];
  sessionId: string | null;
}

let state: Selection = { roleId: storedRole(), roles: [], sessionId: null };
const listeners = new Set<() => void>();

function set(change: Partial<Selection>) {
  state = { ...state, ...change };
  listeners.forEach((f) => f());
}

export function selection(): Selection {
  return state;
}

/** Told after every change of the selection. */
export function subscribeSelection(f: () => void): () => void {
  listeners.add(f);
  return () => listeners.delete(f);
}

export function useSelection(): Selection {
  return useSyncExternalStore(subscribeSelection, () => state, () => state);
}

export function selectRole(id: string) {
  storeRole(id);
  set({ roleId: id });
}

/** The rail shows enabled roles; a selection that is missing or disabled falls back to the default role. */
export function setRoles(all: CharacterView[]) {
  const roles = all.filter((r) => r.enabled);
  const roleId = roles.some((r) => r.id === state.roleId) ? state.roleId : DEFAULT_ROLE_ID;
  if (roleId !== state.roleId) storeRole(roleId);
  set({ roles, roleId });
}

export function setOpenSession(id: string | null) {
  storeSession(id);
  if (id !== state.sessionId) set({ sessionId: id });
}
