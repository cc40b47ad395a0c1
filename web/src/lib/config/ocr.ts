// The OCR provider form: what it starts with and what it sends.

import {
  OCR_SECRET_MASK,
  type OcrProviderFields,
  type OcrProviderView,
  type OcrVendor,
  type OcrVendorTemplate,
  type UpsertOcrProviderRequest,
} from '../types/ocr';

/** The provider's settings as typed: in `auth`, a secret starts empty whatever is stored. */
export type OcrForm = OcrProviderFields & { providerId?: string };

export function templateOf(templates: readonly OcrVendorTemplate[], vendor: OcrVendor): OcrVendorTemplate | undefined {
  return templates.find((t) => t.vendor === vendor);
}

/** A new provider of the first cloud vendor, or the form of a stored one. */
export function formFor(templates: readonly OcrVendorTemplate[], provider?: OcrProviderView): OcrForm {
  if (!provider) {
    const first = templates.find((t) => t.vendor !== 'builtin') ?? templates[0];
    return { vendor: first?.vendor ?? 'tencent', name: first?.label ?? '', enabled: true, endpoint: first?.default_endpoint ?? '', auth: {} };
  }
  const tmpl = templateOf(templates, provider.vendor);
  const auth: Record<string, string> = {};
  for (const f of tmpl?.auth_fields ?? []) auth[f.key] = f.sensitive ? '' : (provider.auth[f.key] ?? '');
  return { providerId: provider.id, vendor: provider.vendor, name: provider.name, enabled: provider.enabled, endpoint: provider.endpoint, auth };
}

/** True when the stored provider holds a value for this secret (shown masked, never its text). */
export function secretStored(provider: OcrProviderView | undefined, key: string): boolean {
  return provider?.auth[key] === OCR_SECRET_MASK;
}

/**
 * The request: the template's fields only; a secret goes out only when something was typed, so an
 * untouched one keeps the stored value and the mask is never sent.
 */
export function upsertRequest(templates: readonly OcrVendorTemplate[], form: OcrForm): UpsertOcrProviderRequest {
  const auth: Record<string, string> = {};
  for (const f of templateOf(templates, form.vendor)?.auth_fields ?? []) {
    const value = (form.auth[f.key] ?? '').trim();
    if (f.sensitive && (value === '' || value === OCR_SECRET_MASK)) continue;
    auth[f.key] = value;
  }
  const req: UpsertOcrProviderRequest = { name: form.name.trim(), vendor: form.vendor, enabled: form.enabled, endpoint: form.endpoint.trim(), auth };
  if (form.providerId !== undefined) req.provider_id = form.providerId;
  return req;
}
