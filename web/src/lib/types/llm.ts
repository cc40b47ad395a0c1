// Records of the model connection tests, as the core names them.

import type { TierRole } from './settings';

export interface TestProviderRequest {
  provider_id: string;
  protocol: string;
  model_id: string;
}

export interface TestRoleRequest {
  role: TierRole;
}

export interface ConnectionTestResult {
  success: boolean;
  message: string;
  response_text: string | null;
  error_detail: string | null;
}
