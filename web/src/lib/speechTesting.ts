// Support for the speech tests only (never imported by the page).
import type { TtsStreamEvent } from './types/speech';

/** A piece of a synthesis stream as the core sends it: its word, and the audio of an audio piece. */
export const ttsPiece = (word: TtsStreamEvent['event'], chunk: string | null = null): TtsStreamEvent => ({
  event: word,
  provider_id: 'p',
  provider_name: 'P',
  attempt: 1,
  chunk_index: null,
  chunk_base64: chunk,
  audio_mime: null,
  audio_format: null,
  success: null,
  message: null,
  error_detail: null,
});
