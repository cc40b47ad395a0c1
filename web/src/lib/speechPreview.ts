// The TTS preview: the streamed call first, its audio pieces collected as they come; the whole
// call when the stream fails; raw PCM wrapped as WAV so the browser can play it.

import { synthesizeTts, synthesizeTtsStream } from './commands/speech';
import { t } from './i18n';
import type { SynthesizeTtsRequest, TtsStreamEvent, TtsSynthesisResult } from './types/speech';

export const DEFAULT_PREVIEW_TEXT = '你好，这是泽维克语音播报测试。';

export function base64ToBytes(b64: string): Uint8Array {
  const raw = atob(b64);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

/** 16-bit little-endian mono PCM in a WAV container. */
export function pcmToWav(pcm: Uint8Array, sampleRate: number): Uint8Array {
  const out = new Uint8Array(44 + pcm.length);
  const view = new DataView(out.buffer);
  const text = (at: number, s: string) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, 36 + pcm.length, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, 1, true); // mono
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, 'data');
  view.setUint32(40, pcm.length, true);
  out.set(pcm, 44);
  return out;
}

/**
 * Keeps the pieces of the try that produced the audio: a failed try's pieces are dropped when the
 * next try starts.
 */
export class ChunkCollector {
  private pieces: Uint8Array[] = [];
  push(event: TtsStreamEvent): void {
    if (event.event === 'attempt_started') this.pieces = [];
    else if (event.event === 'audio_chunk' && event.chunk_base64) this.pieces.push(base64ToBytes(event.chunk_base64));
  }
  bytes(): Uint8Array {
    const total = this.pieces.reduce((n, p) => n + p.length, 0);
    const out = new Uint8Array(total);
    let at = 0;
    for (const p of this.pieces) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }
}

export interface PreviewAudio {
  bytes: Uint8Array;
  mime: string;
  result: TtsSynthesisResult;
}

/** Playable audio, or the failure text (null: failed with no text of its own). */
export async function previewTts(req: SynthesizeTtsRequest, sampleRate: number): Promise<PreviewAudio | string> {
  const collector = new ChunkCollector();
  let reply = await synthesizeTtsStream(req, (e) => collector.push(e));
  let streamed = true;
  if (!reply.ok) {
    reply = await synthesizeTts(req);
    streamed = false;
  }
  if (!reply.ok || !reply.data) return reply.error ?? '';
  const result = reply.data;
  if (!result.success) return result.message;
  let bytes = streamed ? collector.bytes() : new Uint8Array();
  if (bytes.length === 0 && result.audio_base64) bytes = base64ToBytes(result.audio_base64);
  let mime = result.audio_mime ?? 'audio/mpeg';
  if (result.audio_format === 'pcm' || mime.startsWith('audio/L16')) {
    bytes = pcmToWav(bytes, sampleRate);
    mime = 'audio/wav';
  }
  return { bytes, mime, result };
}

/**
 * Why the audio element could not play the preview, in the page's own words (the browser's own
 * message names its media pipeline, not the problem). `code` is the element's MediaError code.
 */
export function mediaErrorText(code: number | undefined, mime: string): string {
  switch (code) {
    case 1: // MEDIA_ERR_ABORTED
      return t('tts.media.aborted');
    case 2: // MEDIA_ERR_NETWORK
      return t('tts.media.network');
    case 3: // MEDIA_ERR_DECODE
      return t('tts.media.decode');
    default: // MEDIA_ERR_SRC_NOT_SUPPORTED, or none given
      return t('tts.media.unsupported', { mime });
  }
}
