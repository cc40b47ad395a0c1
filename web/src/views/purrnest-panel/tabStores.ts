// The panel tabs' own state outside React, one small store per shown tab (and per cat detail or
// farm plot): each lives as long as the component that made it, so leaving a tab forgets its
// drafts and choices as before. Every change goes through the step functions below.

import { useState } from 'react';
import { hasMessage, t } from '../../lib/i18n';
import { createStore, useStore, type Store } from '../../lib/store';
import type { CatNote, DiaryEntry, GachaReward, PurrnestCat } from '../../lib/types/purrnest';

/** A store made once for the calling component, with its state. */
export function useOwnStore<S, A>(make: () => Store<S, A>): [S, (a: A) => void] {
  const [store] = useState(make);
  return [useStore(store), store.dispatch];
}

// ---- the cats tab: which cat is shown and the code being typed

export interface CatsState {
  selectedId: string | null;
  code: string;
}
export type CatsAction = { kind: 'select'; id: string } | { kind: 'code'; text: string } | { kind: 'redeemed' };

export function stepCats(s: CatsState, a: CatsAction): CatsState {
  switch (a.kind) {
    case 'select':
      return s.selectedId === a.id ? s : { ...s, selectedId: a.id };
    case 'code':
      return { ...s, code: a.text };
    case 'redeemed':
      return { ...s, code: '' };
  }
}

/** The chosen cat while it exists, else the first (a decomposed cat's detail closes). */
export function shownCat(s: CatsState, cats: PurrnestCat[]): PurrnestCat | null {
  return cats.find((c) => c.id === s.selectedId) ?? cats[0] ?? null;
}

export const createCatsStore = () => createStore<CatsState, CatsAction>({ selectedId: null, code: '' }, stepCats);

// ---- one cat's detail: the name being typed, the item and the partner picked

export interface CatDetailState {
  name: string;
  itemId: string;
  otherId: string;
}
export type CatDetailAction =
  | { kind: 'name'; text: string }
  | { kind: 'item'; id: string }
  | { kind: 'partner'; id: string }
  | { kind: 'used' };

export function stepCatDetail(s: CatDetailState, a: CatDetailAction): CatDetailState {
  switch (a.kind) {
    case 'name':
      return { ...s, name: a.text };
    case 'item':
      return { ...s, itemId: a.id };
    case 'partner':
      return { ...s, otherId: a.id };
    case 'used':
      // The used item may be gone from the bag; the partner stays picked.
      return { ...s, itemId: '' };
  }
}

export const createCatDetailStore = (name: string) =>
  createStore<CatDetailState, CatDetailAction>({ name, itemId: '', otherId: '' }, stepCatDetail);

// ---- the daily tab: the calendar's shown month

export interface Month {
  year: number;
  month: number;
}
export type MonthAction = { kind: 'move'; step: number };

export function stepMonth(s: Month, a: MonthAction): Month {
  const m = s.month + a.step;
  return m < 1 ? { year: s.year - 1, month: 12 } : m > 12 ? { year: s.year + 1, month: 1 } : { year: s.year, month: m };
}

export const createMonthStore = (today: Date) =>
  createStore<Month, MonthAction>({ year: today.getUTCFullYear(), month: today.getUTCMonth() + 1 }, stepMonth);

// ---- the gacha tab: the last draw's rewards

export type GachaAction = { kind: 'drawn'; rewards: GachaReward[] };

export function stepGacha(s: GachaReward[], a: GachaAction): GachaReward[] {
  return a.kind === 'drawn' ? a.rewards : s;
}

export const createGachaStore = () => createStore<GachaReward[], GachaAction>([], stepGacha);

// ---- the farm: the cat a product feeds, and each plot's crop and helper picks

export type PickAction = { kind: 'pick'; field: string; id: string };

export function stepPicks(s: Record<string, string>, a: PickAction): Record<string, string> {
  return s[a.field] === a.id ? s : { ...s, [a.field]: a.id };
}

export const createPicksStore = () => createStore<Record<string, string>, PickAction>({}, stepPicks);

// ---- the diary tab: the notes and diary read, the note being written and its refusal

export interface DiaryState {
  diary: DiaryEntry[] | null;
  notes: CatNote[] | null;
  cats: PurrnestCat[];
  loadError: string | null;
  draft: string;
  catId: string;
  noteError: string | null;
  busy: boolean;
}
export type DiaryAction =
  | { kind: 'read'; diary: DiaryEntry[]; notes: CatNote[]; cats: PurrnestCat[] }
  | { kind: 'unreadable'; error: string }
  | { kind: 'draft'; text: string }
  | { kind: 'cat'; id: string }
  | { kind: 'adding' }
  /** The note was stored (or one deleted): the refusal shown before is void. */
  | { kind: 'stored' }
  | { kind: 'deleted' }
  | { kind: 'notes'; notes: CatNote[] }
  | { kind: 'refused'; error: string }
  | { kind: 'settled' };

export const DIARY_START: DiaryState = {
  diary: null,
  notes: null,
  cats: [],
  loadError: null,
  draft: '',
  catId: '',
  noteError: null,
  busy: false,
};

export function stepDiary(s: DiaryState, a: DiaryAction): DiaryState {
  switch (a.kind) {
    case 'read':
      return { ...s, diary: a.diary, notes: a.notes, cats: a.cats, loadError: null };
    case 'unreadable':
      return { ...s, loadError: a.error };
    case 'draft':
      return { ...s, draft: a.text };
    case 'cat':
      return { ...s, catId: a.id };
    case 'adding':
      return { ...s, busy: true };
    case 'stored':
      // The stored text leaves the box; the chosen cat stays for the next note.
      return { ...s, draft: '', noteError: null };
    case 'deleted':
      return { ...s, noteError: null };
    case 'notes':
      return { ...s, notes: a.notes };
    case 'refused':
      // A refused note keeps its text so it can be corrected.
      return { ...s, noteError: a.error };
    case 'settled':
      return { ...s, busy: false };
  }
}

export const createDiaryStore = () => createStore(DIARY_START, stepDiary);

// ---- one tab's data through the cache: what was last fetched (under its key) and the refusal

export interface TabDataState<T> {
  held: { key: string; value: T } | null;
  error: string | null;
}
export type TabDataAction<T> = { kind: 'loaded'; key: string; value: T } | { kind: 'failed'; error: string };

export function stepTabData<T>(s: TabDataState<T>, a: TabDataAction<T>): TabDataState<T> {
  switch (a.kind) {
    case 'loaded':
      return { held: { key: a.key, value: a.value }, error: null };
    case 'failed':
      // What was shown stays under the refusal.
      return { ...s, error: a.error };
  }
}

/** What is shown for key: the value fetched for it, else what the cache still keeps. */
export function shownData<T>(s: TabDataState<T>, key: string, kept: T | undefined): T | null {
  return s.held && s.held.key === key ? s.held.value : (kept ?? null);
}

export const createTabDataStore = <T>() =>
  createStore<TabDataState<T>, TabDataAction<T>>({ held: null, error: null }, stepTabData<T>);

/** What a play says: the reward only when there was one (a curious cat's play pays points). */
export function playedText(name: string, bonus: number): string {
  return bonus > 0 ? t('purrnest.cats.played', { name, points: bonus }) : t('purrnest.cats.playedOnly', { name });
}

const RARITY_WORDS = ['common', 'uncommon', 'rare', 'epic', 'legendary', 'mythic'];

const rarityLabel = (word: string) => {
  const key = `purrnest.rarity.${word}`;
  return hasMessage(key) ? t(key) : word;
};

const escaped = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/**
 * A diary line as the page shows it. The core writes the lines of a new cat, a draw and a
 * decomposed cat with the cat's rarity code in them ("获得了第一只猫咪: 小橘 (common)"); those are
 * said again in the page's language with the rarity's name. Any other line is shown as stored.
 */
export function diaryLine(d: Pick<DiaryEntry, 'event_type' | 'event_desc' | 'cat_name'>): string {
  const name = escaped(d.cat_name ?? '');
  const rarity = `(${RARITY_WORDS.join('|')})`;
  const read = (pattern: string) => new RegExp(`^${pattern}$`).exec(d.event_desc);
  switch (d.event_type) {
    case 'first_cat': {
      const m = read(`获得了第一只猫咪: ${name} \\(${rarity}\\)`);
      return m ? t('purrnest.diaryLine.firstCat', { name: d.cat_name, rarity: rarityLabel(m[1]!) }) : d.event_desc;
    }
    case 'seasonal_gacha': {
      const m = read(`限定抽卡获得了 ${name} \\(${rarity}\\)`);
      return m ? t('purrnest.diaryLine.seasonal', { name: d.cat_name, rarity: rarityLabel(m[1]!) }) : d.event_desc;
    }
    case 'gacha_rare': {
      const m = read(`抽到了 ${rarity} 猫咪: ${name}`);
      return m ? t('purrnest.diaryLine.rareDraw', { name: d.cat_name, rarity: rarityLabel(m[1]!) }) : d.event_desc;
    }
    case 'decompose': {
      const m = read(`分解了 ${name} \\(${rarity}\\), 获得 (\\d+) 积分`);
      return m ? t('purrnest.diaryLine.decompose', { name: d.cat_name, rarity: rarityLabel(m[1]!), points: m[2]! }) : d.event_desc;
    }
    default:
      return d.event_desc;
  }
}
