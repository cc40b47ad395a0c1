// The speech commands: TTS settings and synthesis, ASR settings, validation and test.

import { openChannel, type PageChannel } from '../channel';
import { errorText, invokeEnvelope } from '../invoke';
import type { PendingReply } from '../types/command';
import type {
  AsrSettingsView,
  AsrValidationResult,
  AsrVendorTemplate,
  ConnectionTestResult,
  SynthesizeTtsRequest,
  TtsSettingsView,
  TtsStreamEvent,
  TtsSynthesisResult,
  TtsValidationResult,
  UpdateTtsProviderRequest,
  UpsertAsrProviderRequest,
} from '../types/speech';

export function getTtsSettings(): PendingReply<TtsSettingsView> {
  return invokeEnvelope('get_tts_settings', {});
}

/** Replaces the whole store with the six default providers. */
export function initTtsProviders(): PendingReply<TtsSettingsView> {
  return invokeEnvelope('init_tts_providers_cmd', {});
}

export function updateTtsProvider(req: UpdateTtsProviderRequest): PendingReply<null> {
  return invokeEnvelope('update_tts_provider_cmd', { req });
}

export function setActiveTtsProvider(providerId: string): PendingReply<null> {
  return invokeEnvelope('set_active_tts_provider_cmd', { req: { provider_id: providerId } });
}

export function validateTtsProvider(providerId: string): PendingReply<TtsValidationResult> {
  return invokeEnvelope('validate_tts_provider_cmd', { req: { provider_id: providerId } });
}

export function synthesizeTts(req: SynthesizeTtsRequest): PendingReply<TtsSynthesisResult> {
  return invokeEnvelope('synthesize_tts', { req });
}

/** How long a successful synthesis waits after its reply for its stream's "done". */
export const LAST_PIECE_WAIT_MS = 3000;

/**
 * Synthesis with each attempt and audio piece reported to onEvent while it runs. The reply and the
 * channel's messages come by different ways (the loopback transport's reply and its event
 * stream), so a successful call waits for the stream's "done" before it closes the channel: its
 * last pieces may come after the reply.
 */
export async function synthesizeTtsStream(
  req: SynthesizeTtsRequest,
  onEvent: (event: TtsStreamEvent) => void,
): PendingReply<TtsSynthesisResult> {
  let done = false;
  let onDone: (() => void) | null = null;
  // Like every envelope call this never throws: an event stream that cannot open is a failed call.
  let channel: PageChannel;
  try {
    channel = await openChannel<TtsStreamEvent>((event) => {
      onEvent(event);
      if (event.event === 'done') {
        done = true;
        onDone?.();
      }
    });
  } catch (err) {
    return { ok: false, data: null, error: errorText(err) };
  }
  try {
    const reply = await invokeEnvelope<TtsSynthesisResult>('synthesize_tts_stream', { req, onEvent: channel.arg });
    if (reply.ok && reply.data?.success && !done) {
      await new Promise<void>((resolve) => {
        const wait = setTimeout(resolve, LAST_PIECE_WAIT_MS);
        onDone = () => {
          clearTimeout(wait);
          resolve();
        };
      });
    }
    return reply;
  } finally {
    channel.close();
  }
}

export function getAsrSettings(): PendingReply<AsrSettingsView> {
  return invokeEnvelope('get_asr_settings', {});
}

export function listAsrProviderTemplates(): PendingReply<AsrVendorTemplate[]> {
  return invokeEnvelope('list_asr_provider_templates_cmd', {});
}

export function getAsrProviderSchema(): PendingReply<unknown> {
  return invokeEnvelope('get_asr_provider_schema_cmd', {});
}

/** Creates or replaces a provider; answers with its id. */
export function upsertAsrProvider(req: UpsertAsrProviderRequest): PendingReply<string> {
  return invokeEnvelope('upsert_asr_provider_cmd', { req });
}

export function deleteAsrProvider(providerId: string): PendingReply<null> {
  return invokeEnvelope('delete_asr_provider_cmd', { providerId });
}

export function setActiveAsrProvider(providerId: string): PendingReply<null> {
  return invokeEnvelope('set_active_asr_provider_cmd', { req: { provider_id: providerId } });
}

export function validateAsrProvider(providerId: string, mode?: string): PendingReply<AsrValidationResult> {
  return invokeEnvelope('validate_asr_provider_cmd', { req: { provider_id: providerId, mode: mode ?? null } });
}

export function testAsrProvider(providerId: string, mode?: string): PendingReply<ConnectionTestResult> {
  return invokeEnvelope('test_asr_provider_cmd', { req: { provider_id: providerId, mode: mode ?? null } });
}
