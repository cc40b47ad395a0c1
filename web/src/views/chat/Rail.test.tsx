// The rail's game timer: the desktop cats' notifications are checked every 30 minutes, also while
// another view hides the rail, and a refusal stays quiet. The chat with nothing chosen opens the
// role's own session however long the core takes to give it (railNewTask.test.tsx: a new task
// when it gives none).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { advanceTimers, installBridge, mountAsync, ok, removeBridge, unmountAll } from '../../lib/testing';
import { Rail } from './Rail';

let checks = 0;
// The role's own session: not answered unless a test answers it.
const never = () => new Promise(() => undefined);
let defaultSession: () => unknown = never;

beforeEach(() => {
  vi.useFakeTimers();
  checks = 0;
  installBridge((cmd) => {
    if (cmd === 'purrnest_check_cat_notifications') {
      checks += 1;
      throw new Error('数据库未初始化');
    }
    if (cmd === 'list_characters_cmd') return ok([]);
    if (cmd === 'list_sessions') return ok([]);
    if (cmd === 'get_default_session_cmd') return defaultSession();
    return ok();
  });
});

afterEach(() => {
  defaultSession = never;
  window.history.replaceState(null, '', '/');
  unmountAll();
  removeBridge();
  vi.useRealTimers();
});

describe('rail', () => {
  it('checks the cat notifications every 30 minutes, also while hidden', async () => {
    const { host } = await mountAsync(<Rail hidden />);
    await advanceTimers(30 * 60_000 - 1);
    expect(checks).toBe(0);
    await advanceTimers(1);
    expect(checks).toBe(1);
    await advanceTimers(30 * 60_000);
    expect(checks).toBe(2);
    expect(host.querySelector('[role="alert"]')).toBeNull();
  });

  it('opens the role’s own session however late it comes', async () => {
    const query = () => new URLSearchParams(window.location.search);
    let answer: (reply: unknown) => void = () => undefined;
    defaultSession = () => new Promise((resolve) => (answer = resolve));
    window.history.replaceState(null, '', '/');
    await mountAsync(<Rail hidden={false} />);
    await advanceTimers(10_000);
    expect(query().get('new_task')).toBeNull();
    answer(ok({ id: 'default_zelvik', title: '泽维克' }));
    await advanceTimers(0);
    expect(query().get('session')).toBe('default_zelvik');
  });
});
