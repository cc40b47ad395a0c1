import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises } from '../testing';
import type { SandboxResult } from '../types/agent';
import { PythonRunner } from './runner';

// The frame's side is played by dispatching its messages; the runtime's files come from a stub.
function frameOf(): HTMLIFrameElement {
  const frame = document.querySelector('iframe');
  if (!frame) throw new Error('no sandbox frame');
  return frame;
}

function fromFrame(data: unknown, source: Window | null = frameOf().contentWindow): void {
  window.dispatchEvent(new MessageEvent('message', { data, source }));
}

describe('PythonRunner', () => {
  let answers: Array<[string, SandboxResult]>;
  let runner: PythonRunner;
  let posted: unknown[];

  beforeEach(() => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response('runtime bytes')),
    );
  });

  function setUp(timeoutMs = 60_000) {
    answers = [];
    posted = [];
    runner = new PythonRunner({
      timeoutMs,
      answer: async (id, r) => {
        answers.push([id, r]);
      },
    });
    runner.run('a', 'print(1)');
    vi.spyOn(frameOf().contentWindow!, 'postMessage').mockImplementation((m: unknown) => {
      posted.push(m);
    });
  }

  afterEach(() => {
    runner.stop();
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  async function loadFrame() {
    fromFrame({ type: 'frame-loaded' });
    await flushPromises();
    await flushPromises();
  }

  it('starts an opaque-origin frame, hands it the runtime, then the run', async () => {
    setUp();
    expect(frameOf().getAttribute('sandbox')).toBe('allow-scripts');
    await loadFrame();
    expect(posted.map((m) => (m as { type: string }).type)).toEqual(['init', 'exec']);
    expect(posted[1]).toEqual({ type: 'exec', execId: 'a', code: 'print(1)' });
  });

  it("answers with the worker's result, once, and ignores messages from anywhere else", async () => {
    setUp();
    await loadFrame();
    const result: SandboxResult = { stdout: '1\n', stderr: '', exit_code: 0, images: [] };
    fromFrame({ type: 'result', execId: 'a', result: { ...result, stdout: 'forged' } }, window);
    fromFrame({ type: 'result', execId: 'other', result });
    fromFrame({ type: 'result', execId: 'a', result: { stdout: 1 } });
    expect(answers).toEqual([]);
    fromFrame({ type: 'result', execId: 'a', result });
    fromFrame({ type: 'result', execId: 'a', result });
    expect(answers).toEqual([['a', result]]);
  });

  it('answers a run that outlives the page limit with 124 and replaces the worker', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    setUp(50);
    fromFrame({ type: 'frame-loaded' });
    await vi.advanceTimersByTimeAsync(0);
    expect(posted.map((m) => (m as { type: string }).type)).toEqual(['init', 'exec']);
    await vi.advanceTimersByTimeAsync(49);
    expect(answers).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(answers).toEqual([['a', { stdout: '', stderr: 'Python 执行超时', exit_code: 124, images: [] }]]);
    expect(posted.at(-1)).toEqual({ type: 'reset' });
  });

  it('answers every waiting run when the worker fails, and when the runner stops', async () => {
    setUp();
    runner.run('b', 'x');
    await loadFrame();
    fromFrame({ type: 'worker-error', message: 'boom' });
    expect(answers.map(([id, r]) => [id, r.stderr, r.exit_code])).toEqual([
      ['a', 'Python Worker 异常终止，请重试', 1],
      ['b', 'Python Worker 异常终止，请重试', 1],
    ]);
    runner.run('c', 'y');
    runner.stop();
    expect(answers.at(-1)).toEqual(['c', { stdout: '', stderr: '沙箱管理器已停止', exit_code: 1, images: [] }]);
    expect(document.querySelector('iframe')).toBeNull();
  });
});
