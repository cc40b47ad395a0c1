// Records of the model connection tests, as the core names them.

import type { ModelChoice, TierRole } from './settings';

export type TestProviderRequest = ModelChoice;

export interface TestRoleRequest {
  role: TierRole;
}

export interface ConnectionTestResult {
  success: boolean;
  message: string;
  response_text: string | null;
  error_detail: string | null;
}
