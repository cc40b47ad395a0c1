// Records of the OCR settings commands, as the core names them.

export type OcrVendor = 'builtin' | 'tencent' | 'aliyun' | 'baidu' | 'huawei' | 'xfyun' | 'volcengine';

export interface OcrAuthField {
  key: string;
  label: string;
  required: boolean;
  /** A secret: the core never sends its value back, only "********" when one is stored. */
  sensitive: boolean;
  placeholder: string;
}

export interface OcrVendorTemplate {
  vendor: OcrVendor;
  label: string;
  docs_url: string;
  auth_fields: OcrAuthField[];
  default_endpoint: string;
}

export interface OcrProviderView {
  id: string;
  vendor: OcrVendor;
  name: string;
  enabled: boolean;
  endpoint: string;
  auth: Record<string, string>;
  params: Record<string, string>;
  updated_at: string | null;
  missing_auth_fields: string[];
  configured: boolean;
  /** Stored credentials that no longer decrypt (another master key); saving new ones replaces them. */
  unreadable?: boolean;
}

export interface OcrSettingsView {
  active_provider_id: string;
  providers: OcrProviderView[];
}

/** A provider's settings as its form sends them; in `auth`, a secret left out (or empty) keeps the stored value. */
export type OcrProviderFields = Pick<OcrProviderView, 'vendor' | 'name' | 'enabled' | 'endpoint' | 'auth'>;

export type UpsertOcrProviderRequest = OcrProviderFields & {
  /** Left out for a new provider. */
  provider_id?: string;
  set_active?: boolean;
};

/** What the view shows in place of a stored secret. */
export const OCR_SECRET_MASK = '********';
