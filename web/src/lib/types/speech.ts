// Records of the speech commands (TTS and ASR), named as the core names them.

export type TtsVendor = 'aliyun' | 'tencent' | 'xfyun' | 'huawei' | 'volcengine' | 'baidu';
export type AudioFormat = 'mp3' | 'wav' | 'pcm' | 'ogg' | 'opus';

export interface TtsProviderView {
  id: string;
  provider: TtsVendor;
  name: string;
  enabled: boolean;
  endpoint: string;
  default_voice: string;
  default_format: string;
  sample_rate: number;
  speed: number;
  pitch: number;
  volume: number;
  custom_headers: Record<string, string>;
  required_auth_fields: string[];
  configured_auth_fields: string[];
  missing_auth_fields: string[];
  configured: boolean;
  /** Present when the stored credentials cannot be read; new credentials replace them. */
  unreadable?: true;
}

export interface TtsSettingsView {
  active_provider_id: string;
  providers: TtsProviderView[];
}

/** The settings of a provider that its form edits. */
export type TtsProviderFields = Pick<
  TtsProviderView,
  'name' | 'enabled' | 'endpoint' | 'default_voice' | 'default_format' | 'sample_rate' | 'speed' | 'pitch' | 'volume'
>;

/** `update_tts_provider_cmd`'s `req`: the provider, and the settings it changes. */
export type UpdateTtsProviderRequest = { provider_id: string } & Partial<TtsProviderFields & Pick<TtsProviderView, 'custom_headers'>> & {
  /** Fields to set; an empty value removes one. Left out when none was typed. */
  credentials?: Record<string, string>;
};

export interface TtsValidationResult {
  success: boolean;
  message: string;
  endpoint_valid: boolean;
  missing_auth_fields: string[];
}

export interface SynthesizeTtsRequest {
  text: string;
  provider_id?: string;
  voice?: string;
  format?: string;
  sample_rate?: number;
  speed?: number;
  pitch?: number;
  volume?: number;
  retry_count?: number;
  enable_fallback?: boolean;
  fallback_provider_ids?: string[];
}

export interface TtsAttempt {
  provider_id: string;
  provider_name: string;
  attempt: number;
  success: boolean;
  error_detail: string | null;
}

export interface TtsSynthesisResult {
  success: boolean;
  message: string;
  provider_id: string | null;
  provider_name: string | null;
  used_fallback: boolean;
  audio_base64: string | null;
  audio_mime: string | null;
  audio_format: string | null;
  attempts: TtsAttempt[];
}

export type TtsStreamEventWord = 'attempt_started' | 'audio_chunk' | 'attempt_failed' | 'done';

export interface TtsStreamEvent {
  event: TtsStreamEventWord;
  provider_id: string | null;
  provider_name: string | null;
  attempt: number | null;
  chunk_index: number | null;
  chunk_base64: string | null;
  audio_mime: string | null;
  audio_format: string | null;
  success: boolean | null;
  message: string | null;
  error_detail: string | null;
}

export type AsrVendor = 'tencent' | 'aliyun' | 'baidu' | 'huawei' | 'xfyun' | 'volcengine' | 'custom';
export type AsrMode = 'realtime' | 'sentence' | 'file';

export interface AsrAuthField {
  key: string;
  label: string;
  required: boolean;
  sensitive: boolean;
  placeholder: string;
  description: string;
}

export interface AsrEndpointMapping {
  mode: AsrMode;
  default_url: string;
  description: string;
}

export interface AsrVendorTemplate {
  vendor: AsrVendor;
  label: string;
  docs_url: string;
  supported_modes: AsrMode[];
  auth_fields: AsrAuthField[];
  endpoint_mapping: AsrEndpointMapping[];
  default_params: Record<string, string>;
}

export interface AsrProviderView {
  id: string;
  vendor: AsrVendor;
  name: string;
  enabled: boolean;
  supported_modes: AsrMode[];
  endpoints: Partial<Record<AsrMode, string>>;
  /** Sensitive values come back as the mask "********"; sending the mask keeps them. */
  auth: Record<string, string>;
  params: Record<string, string>;
  headers: Record<string, string>;
  updated_at: string | null;
  missing_auth_fields: string[];
  warnings: string[];
  configured: boolean;
  unreadable?: true;
}

export interface AsrSettingsView {
  active_provider_id: string;
  providers: AsrProviderView[];
}

/** `upsert_asr_provider_cmd`'s `req`: a provider's settings, without an id for a new one. */
export type UpsertAsrProviderRequest = { provider_id?: string; vendor: string } & Pick<
  AsrProviderView,
  'name' | 'enabled' | 'supported_modes' | 'endpoints' | 'auth' | 'params'
>;

export interface AsrValidationResult {
  success: boolean;
  mode: string | null;
  message: string;
  missing_fields: string[];
  warnings: string[];
}

/** A recognition test answers with the record of a model connection test. */
export type { ConnectionTestResult } from './llm';
