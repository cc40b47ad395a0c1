import { describe, expect, it } from 'vitest';
import type { DirectoryEntryInfo } from '../../../lib/types/file_manager';
import { FILE_ACCESS_START, listingOf, newRoot, parentOf, stepFileAccess } from './fileAccessStore';

const entry = (name: string, type: 'folder' | 'file' = 'file'): DirectoryEntryInfo => ({
  name,
  path: `/w/${name}`,
  type,
  ext: null,
  size_bytes: type === 'file' ? 1 : null,
  modified_at: '2025-01-03 10:00',
});

describe('the file access section’s steps', () => {
  it('shows only the folder asked for last, with how many folders and files it holds', () => {
    let s = stepFileAccess(FILE_ACCESS_START, { kind: 'reading', dir: '/w/a' });
    s = stepFileAccess(s, { kind: 'reading', dir: '/w/b' });
    // The slow listing of a answers after b was asked for.
    expect(stepFileAccess(s, { kind: 'listed', dir: '/w/a', entries: [entry('x')] })).toBe(s);
    s = stepFileAccess(s, { kind: 'listed', dir: '/w/b', entries: [entry('d', 'folder'), entry('f1'), entry('f2')] });
    expect(s.reading).toBeNull();
    expect(s.listing).toMatchObject({ dir: '/w/b', folders: 1, files: 2 });
    expect(s.listing?.entries).toHaveLength(3);
  });

  it('keeps the folder shown when another cannot be read', () => {
    let s = stepFileAccess(FILE_ACCESS_START, { kind: 'listed', dir: '/w', entries: [entry('a')] });
    s = stepFileAccess(stepFileAccess(s, { kind: 'reading', dir: '/w/gone' }), { kind: 'failed', error: '读取目录失败: 路径不存在' });
    expect(s).toMatchObject({ reading: null, error: '读取目录失败: 路径不存在', listing: { dir: '/w' } });
  });

  it('empties only the field whose path was added, and keeps the folder it became until that list is typed in again', () => {
    let s = stepFileAccess(FILE_ACCESS_START, { kind: 'adding', root: 'default', text: '..' });
    s = stepFileAccess(s, { kind: 'adding', root: 'protected', text: '~/.ssh' });
    s = stepFileAccess(s, { kind: 'added', root: 'default', typed: '..', path: '/home/u' });
    expect(s.adding).toEqual({ default: '', protected: '~/.ssh' });
    expect(s.added).toEqual({ root: 'default', typed: '..', path: '/home/u' });
    expect(stepFileAccess(s, { kind: 'adding', root: 'protected', text: '~/.gnupg' }).added).toEqual(s.added);
    expect(stepFileAccess(s, { kind: 'adding', root: 'default', text: 'x' }).added).toBeNull();
  });

  it('finds the folder an add put in its list, or none when it was listed already', () => {
    const roots = (...paths: string[]) => paths.map((path) => ({ path, name: path.split('/').pop() ?? path }));
    expect(newRoot(roots('/a'), roots('/a', '/srv/up'))).toBe('/srv/up');
    expect(newRoot(roots('/a', '/srv/up'), roots('/a', '/srv/up'))).toBeNull();
    expect(newRoot([], roots('/srv/up'))).toBe('/srv/up');
  });

  it('counts a long listing once and goes up one folder at a time', () => {
    const many = Array.from({ length: 150_000 }, (_, i) => entry(`f${i}`, i % 50 === 0 ? 'folder' : 'file'));
    expect(listingOf('/w', many)).toMatchObject({ folders: 3000, files: 147_000 });
    expect([parentOf('/w/a/b/'), parentOf('/w'), parentOf('/')]).toEqual(['/w/a', '/', '/']);
  });
});
