import { describe, expect, it } from 'vitest';
import { ChunkCollector, mediaErrorText, pcmToWav } from './speechPreview';
import { ttsPiece as event } from './speechTesting';

describe('speech preview', () => {
  it('keeps only the pieces of the try that succeeded', () => {
    const c = new ChunkCollector();
    for (const e of [event('attempt_started'), event('audio_chunk', btoa('bad')), event('attempt_failed'),
      event('attempt_started'), event('audio_chunk', btoa('go')), event('audio_chunk', btoa('od')), event('done')]) c.push(e);
    expect(new TextDecoder().decode(c.bytes())).toBe('good');
  });

  it('wraps PCM in a WAV header with the sample rate', () => {
    const wav = pcmToWav(new Uint8Array([1, 2, 3, 4]), 16000);
    const view = new DataView(wav.buffer);
    expect(new TextDecoder().decode(wav.slice(0, 4))).toBe('RIFF');
    expect(new TextDecoder().decode(wav.slice(8, 12))).toBe('WAVE');
    expect(view.getUint32(24, true)).toBe(16000);
    expect(view.getUint32(40, true)).toBe(4);
    expect([...wav.slice(44)]).toEqual([1, 2, 3, 4]);
  });
});

describe('previewTts', () => {
  it('falls back to the whole call when the stream fails, and plays PCM as WAV', async () => {
    const { vi } = await import('vitest');
    vi.resetModules();
    const calls: string[] = [];
    vi.doMock('./commands/speech', () => ({
      synthesizeTtsStream: async () => {
        calls.push('stream');
        return { ok: false, data: null, error: 'invalid args' };
      },
      synthesizeTts: async () => {
        calls.push('whole');
        return {
          ok: true,
          error: null,
          data: { success: true, message: 'ok', provider_id: 'x', provider_name: 'X', used_fallback: false,
            audio_base64: btoa('\u0001\u0002'), audio_mime: 'audio/L16', audio_format: 'pcm', attempts: [] },
        };
      },
    }));
    const { previewTts } = await import('./speechPreview');
    const got = await previewTts({ text: 'hi' }, 24000);
    expect(calls).toEqual(['stream', 'whole']);
    if (typeof got === 'string') throw new Error(got);
    expect(got.mime).toBe('audio/wav');
    expect(got.bytes.length).toBe(46);
    expect([...got.bytes.slice(44)]).toEqual([1, 2]);
    vi.doUnmock('./commands/speech');
  });
});

describe('a preview the page cannot play', () => {
  it('says why in the page’s words, naming the format when it is the format', () => {
    const cases: [number | undefined, RegExp][] = [
      [4, /^页面播放不了服务商返回的这段音频（audio\/mpeg）/],
      [undefined, /^页面播放不了服务商返回的这段音频（audio\/mpeg）/],
      [3, /^音频数据已损坏/],
      [2, /^读取音频数据时出错/],
      [1, /^播放被中止/],
    ];
    for (const [code, text] of cases) expect([code, mediaErrorText(code, 'audio/mpeg')]).toEqual([code, expect.stringMatching(text)]);
  });
});
