// The chat with nothing chosen, when the core gives the role no session of its own: a new task.
// (A file of its own: the router remembers the chat's last address for the whole file.)
import { afterEach, expect, it, vi } from 'vitest';
import { advanceTimers, installBridge, mountAsync, ok, removeBridge, unmountAll } from '../../lib/testing';
import { Rail } from './Rail';

afterEach(() => {
  unmountAll();
  removeBridge();
  vi.useRealTimers();
});

it('starts a new task when the role’s own session cannot be had', async () => {
  vi.useFakeTimers();
  installBridge((cmd) => {
    if (cmd === 'list_characters_cmd') return ok([]);
    if (cmd === 'list_sessions') return ok([]);
    if (cmd === 'get_default_session_cmd') return { ok: false, data: null, error: '读取会话失败' };
    return ok();
  });
  window.history.replaceState(null, '', '/');
  await mountAsync(<Rail hidden={false} />);
  await advanceTimers(0);
  const query = new URLSearchParams(window.location.search);
  expect(query.get('session')).toBeNull();
  expect(query.get('new_task')).toMatch(/^[0-9a-f-]{36}$/);
});
