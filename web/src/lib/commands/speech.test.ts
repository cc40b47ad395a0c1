import { describe, expect, it, vi } from 'vitest';

describe('synthesizeTtsStream', () => {
  it('answers a failed call, not a thrown error, when the event stream cannot open', async () => {
    vi.resetModules();
    const invoked: string[] = [];
    vi.doMock('../channel', () => ({
      openChannel: async () => {
        throw new Error('无法连接本地服务的事件流');
      },
    }));
    vi.doMock('../invoke', async (actual) => ({
      ...(await actual<typeof import('../invoke')>()),
      invokeEnvelope: async (cmd: string) => {
        invoked.push(cmd);
        return { ok: true, data: null, error: null };
      },
    }));
    const { synthesizeTtsStream } = await import('./speech');
    await expect(synthesizeTtsStream({ text: 'hi' }, () => undefined)).resolves.toEqual({
      ok: false,
      data: null,
      error: '无法连接本地服务的事件流',
    });
    expect(invoked).toEqual([]);
    vi.doUnmock('../channel');
    vi.doUnmock('../invoke');
  });
});
