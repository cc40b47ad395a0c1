// The page's typed command wrappers that no screen calls yet, against the real `zelvik --serve`:
// each call goes through the page's own loopback transport, so a command name, an argument key
// or a reply shape that does not match the core fails here. Nothing here opens a program.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { startTransport } from '../../web/src/lib/invoke';
import { getCharacter } from '../../web/src/lib/commands/character';
import { openExternalUrl, openWorkingDirectory, writeClipboardText } from '../../web/src/lib/commands/desktop_commands';
import {
  createFile,
  deleteEntry,
  importFiles,
  listDirectoryEntries,
  readFileContent,
  readImageThumbnail,
  renameEntry,
  savePastedImage,
} from '../../web/src/lib/commands/file_manager';
import {
  addFavorite,
  archiveSession,
  createSessionFolder,
  deleteSession,
  deleteSessionFolder,
  getDefaultSession,
  getSessionDetail,
  getSessionMessagesPage,
  getWorkingDirectory,
  listFavorites,
  listSessionFolders,
  listSessions,
  listTasks,
  moveSessionToFolder,
  removeFavorite,
  renameSession,
  renameSessionFolder,
  setSessionPinned,
} from '../../web/src/lib/commands/session';
import { getTokenStatStorage, listAppEvents } from '../../web/src/lib/commands/stat';
import { exportSessionZvknb } from '../../web/src/lib/commands/zvknb';
import type { CommandReply } from '../../web/src/lib/types/command';
import { expect, test, type Server } from './server';

let server: Server;

test.use({ serverOptions: {} });
test.beforeAll(({ server: s }) => {
  server = s;
  // The page's transport, given the address the server printed and Node's fetch in place of the browser's.
  startTransport({
    location: { hash: `#token=${server.token}`, pathname: '/', search: '' },
    history: { state: null, replaceState() {} },
    fetch: (path: string, init?: RequestInit) => fetch(`${server.base}${path}`, init),
  } as unknown as Window & typeof globalThis);
});

async function ok<T>(call: Promise<CommandReply<T>>): Promise<T> {
  const reply = await call;
  expect(reply, `server log:\n${server.log()}`).toMatchObject({ ok: true, error: null });
  return reply.data as T;
}

async function refused<T>(call: Promise<CommandReply<T>>): Promise<string> {
  const reply = await call;
  expect(reply.ok).toBe(false);
  return reply.error ?? '';
}

// A 1×1 transparent PNG.
const PIXEL =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

test.describe('command wrappers', () => {
  test.describe.configure({ mode: 'serial' });

  test('a session: the default one, renamed, pinned, filed, favoured and exported, but never archived or deleted', async () => {
    const session = await ok(getDefaultSession('zelvik'));
    expect(session).toMatchObject({ id: 'default_zelvik', character_id: 'zelvik', pinned: true });

    await ok(renameSession(session.id, '  周报  '));
    await ok(setSessionPinned(session.id, false));
    const detail = await ok(getSessionDetail(session.id, 10));
    expect(detail.info).toMatchObject({ id: session.id, title: '周报', pinned: false, pid: null });
    expect(detail).toMatchObject({ messages: [], messages_truncated: false, omitted_message_count: 0 });
    expect(await ok(getSessionMessagesPage(session.id, 0, 20))).toEqual({ messages: [], has_more: false });
    expect((await ok(listSessions({ characterId: 'zelvik', limit: 5 }))).map((s) => s.id)).toEqual([session.id]);
    expect(Array.isArray(await ok(listTasks(5)))).toBe(true);

    const folder = await ok(createSessionFolder('工作', 'zelvik'));
    expect(folder).toMatchObject({ name: '工作', character_id: 'zelvik' });
    await ok(renameSessionFolder(folder.id, '归档'));
    expect(await ok(listSessionFolders('zelvik'))).toEqual([{ ...folder, name: '归档' }]);
    await ok(moveSessionToFolder(session.id, folder.id));
    expect((await ok(getSessionDetail(session.id))).info.folder_id).toBe(folder.id);
    await ok(moveSessionToFolder(session.id));
    expect((await ok(getSessionDetail(session.id))).info.folder_id).toBeUndefined();
    await ok(deleteSessionFolder(folder.id));
    expect(await ok(listSessionFolders('zelvik'))).toEqual([]);

    const favorite = await ok(
      addFavorite({
        session_id: session.id,
        character_id: 'zelvik',
        message_role: 'assistant',
        message_content: '记下这一句',
        message_timestamp: '2026-01-02T03:04:05Z',
      }),
    );
    expect(await ok(listFavorites({ characterId: 'zelvik', limit: 10, offset: 0 }))).toEqual([favorite]);
    await ok(removeFavorite(favorite.id));
    expect(await ok(listFavorites({ characterId: 'zelvik' }))).toEqual([]);

    const exported = await ok(exportSessionZvknb({ session_id: session.id }));
    expect(exported.path.endsWith('.zvknb') && existsSync(exported.path)).toBe(true);

    // A role's default session stays; the refusals show that the core read the id it was given.
    expect(await refused(archiveSession(session.id, true))).toBe('归档会话失败: 默认会话不可归档');
    expect(await refused(deleteSession(session.id, true))).toBe('删除会话失败: 默认会话不可删除');
    expect(await refused(getSessionDetail('no_such_session'))).toBe('会话未找到: no_such_session');
  });

  test('files in the workspace: created, read, renamed, imported, previewed and deleted', async () => {
    const dir = await ok(getWorkingDirectory());
    await ok(createFile(dir, 'notes.txt'));
    expect(await ok(readFileContent(join(dir, 'notes.txt')))).toBe('');
    const renamed = await ok(renameEntry(join(dir, 'notes.txt'), 'kept.txt'));
    expect(renamed).toBe(join(dir, 'kept.txt'));

    const image = await ok(savePastedImage(PIXEL, 'image/png'));
    expect(image.endsWith('.png')).toBe(true);
    expect(await ok(readImageThumbnail(image))).toBe(`data:image/png;base64,${PIXEL}`);
    const imported = await ok(importFiles(dir, [image]));
    expect(imported).toHaveLength(1);

    await ok(deleteEntry(renamed));
    const names = (await ok(listDirectoryEntries(dir))).map((e) => e.name);
    expect(names).not.toContain('kept.txt');
    expect(names).toContain(imported[0]!.split('/').at(-1));
  });

  test('statistics storage, application events, one role, and the desktop helpers refuse before opening anything', async () => {
    const storage = await ok(getTokenStatStorage());
    expect(storage.db_path.startsWith(storage.stat_dir)).toBe(true);
    expect(Array.isArray(await ok(listAppEvents({ level: 'error', category: 'chat', limit: 5 })))).toBe(true);
    expect(await ok(getCharacter('zelvik'))).toMatchObject({ id: 'zelvik' });

    // Each text comes from a check on an argument the wrapper named, so a wrong key fails here.
    expect(await refused(openExternalUrl('ftp://example.com/'))).toBe('仅支持打开 http 或 https 链接');
    expect(await refused(openWorkingDirectory(join(server.home, 'missing'), 'nope' as never))).toBe('不支持的打开方式: nope');
    expect(await refused(openWorkingDirectory(join(server.home, 'missing')))).toBe(`路径不存在: ${join(server.home, 'missing')}`);
    expect(await refused(writeClipboardText('   '))).toBe('文本不能为空');
  });
});
