// The rail's game timer: the desktop cats' notifications are checked every 30 minutes, also while
// another view hides the rail, and a refusal stays quiet.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { advanceTimers, installBridge, mountAsync, ok, removeBridge, unmountAll } from '../lib/testing';
import { Rail } from './Rail';

let checks = 0;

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
    return ok();
  });
});

afterEach(() => {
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
});
