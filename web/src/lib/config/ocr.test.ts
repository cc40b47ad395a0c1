import { describe, expect, it } from 'vitest';
import { formFor, upsertRequest } from './ocr';
import type { OcrProviderView, OcrVendorTemplate } from '../types/ocr';

const templates: OcrVendorTemplate[] = [
  { vendor: 'builtin', label: '内置 PaddleOCR', docs_url: '', auth_fields: [], default_endpoint: '' },
  {
    vendor: 'xfyun',
    label: '讯飞 OCR',
    docs_url: 'https://example.invalid/doc',
    auth_fields: [
      { key: 'app_id', label: 'APPID', required: true, sensitive: false, placeholder: 'xxxxxxxx' },
      { key: 'api_key', label: 'APIKey', required: true, sensitive: true, placeholder: 'xxxxxxxx' },
      { key: 'api_secret', label: 'APISecret', required: true, sensitive: true, placeholder: 'xxxxxxxx' },
    ],
    default_endpoint: 'https://api.example.invalid/v1',
  },
];

const stored: OcrProviderView = {
  id: 'xf',
  vendor: 'xfyun',
  name: 'XF',
  enabled: true,
  endpoint: 'https://e',
  auth: { app_id: 'app-1', api_key: '********', api_secret: '********' },
  params: {},
  updated_at: '2026-01-01T00:00:00Z',
  missing_auth_fields: [],
  configured: true,
};

describe('OCR provider form', () => {
  it('starts a new provider on the first cloud vendor with its default endpoint', () => {
    expect(formFor(templates)).toEqual({ vendor: 'xfyun', name: '讯飞 OCR', enabled: true, endpoint: 'https://api.example.invalid/v1', auth: {} });
  });

  it('never puts a stored secret into an input, and sends only typed secrets', () => {
    const form = formFor(templates, stored);
    expect(form.auth).toEqual({ app_id: 'app-1', api_key: '', api_secret: '' });
    expect(upsertRequest(templates, form)).toEqual({
      provider_id: 'xf',
      name: 'XF',
      vendor: 'xfyun',
      enabled: true,
      endpoint: 'https://e',
      auth: { app_id: 'app-1' },
    });
    const typed = { ...form, name: '  XF2 ', auth: { ...form.auth, api_key: ' new-key ', api_secret: '********', stray: 'x' } };
    expect(upsertRequest(templates, typed)).toMatchObject({ name: 'XF2', auth: { app_id: 'app-1', api_key: 'new-key' } });
  });
});
