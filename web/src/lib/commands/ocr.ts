// The OCR settings: the provider list, vendor templates, saving, choosing and removing providers.

import { invokeEnvelope } from '../invoke';
import type { PendingReply } from '../types/command';
import type { OcrSettingsView, OcrVendorTemplate, UpsertOcrProviderRequest } from '../types/ocr';

export function getOcrSettings(): PendingReply<OcrSettingsView> {
  return invokeEnvelope('get_ocr_settings_cmd', {});
}

export function listOcrProviderTemplates(): PendingReply<OcrVendorTemplate[]> {
  return invokeEnvelope('list_ocr_provider_templates_cmd', {});
}

/** Answers with the provider's id (a new one is derived from its name). */
export function upsertOcrProvider(req: UpsertOcrProviderRequest): PendingReply<string> {
  return invokeEnvelope('upsert_ocr_provider_cmd', { req });
}

export function setActiveOcrProvider(providerId: string): PendingReply<null> {
  return invokeEnvelope('set_active_ocr_provider_cmd', { providerId });
}

export function deleteOcrProvider(providerId: string): PendingReply<null> {
  return invokeEnvelope('delete_ocr_provider_cmd', { providerId });
}
