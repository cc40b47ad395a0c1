import { afterEach, describe, expect, it } from 'vitest';
import { DRAFT_KEEP_DAYS, moveDraft, pruneDrafts, readDraft, removeDraft, writeDraft } from './drafts';

afterEach(() => localStorage.clear());

describe('drafts', () => {
  it('are kept per session in local storage, an empty one removed, a broken one read as none', () => {
    writeDraft('s1', { text: '半句', attachments: ['/a.png', '/b.txt'], picked: ['/b.txt', '/gone'] });
    expect(JSON.parse(localStorage.getItem('zelvik.chat.draft.s1')!)).toMatchObject({ text: '半句', attachments: ['/a.png', '/b.txt'], picked: ['/b.txt'] });
    expect(readDraft('s2')).toBeNull();
    writeDraft('s1', { text: '', attachments: [] });
    expect(localStorage.getItem('zelvik.chat.draft.s1')).toBeNull();
    localStorage.setItem('zelvik.chat.draft.bad', '{"text": 3}');
    expect(readDraft('bad')).toBeNull();
    writeDraft('s3', { text: 'x', attachments: [] });
    removeDraft('s3');
    expect(readDraft('s3')).toBeNull();
  });

  it('follow a new task answered under another id, and those left alone too long go', () => {
    const day = 24 * 3600 * 1000;
    writeDraft('page-id', { text: '新任务', attachments: [] });
    moveDraft('page-id', 'core-id');
    expect(readDraft('page-id')).toBeNull();
    expect(readDraft('core-id')?.text).toBe('新任务');
    writeDraft('old', { text: '很久以前', attachments: [] }, Date.now() - (DRAFT_KEEP_DAYS + 1) * day);
    localStorage.setItem('zelvik.chat.draft.broken', 'not json');
    localStorage.setItem('zelvik.other', 'kept');
    pruneDrafts();
    expect(readDraft('old')).toBeNull();
    expect(localStorage.getItem('zelvik.chat.draft.broken')).toBeNull();
    expect(readDraft('core-id')?.text).toBe('新任务');
    expect(localStorage.getItem('zelvik.other')).toBe('kept');
  });
});
