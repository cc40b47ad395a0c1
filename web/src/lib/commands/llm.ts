// The model connection tests: one provider's model, or whatever a tier is bound to.

import { invokeEnvelope } from '../invoke';
import type { PendingReply } from '../types/command';
import type { ConnectionTestResult, TestProviderRequest, TestRoleRequest } from '../types/llm';

export function testProvider(req: TestProviderRequest): PendingReply<ConnectionTestResult> {
  return invokeEnvelope('test_provider_cmd', { req });
}

export function testRole(req: TestRoleRequest): PendingReply<ConnectionTestResult> {
  return invokeEnvelope('test_role_cmd', { req });
}
