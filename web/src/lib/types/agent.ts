// Records of the agent's policy commands, as the core names them.

export interface PreviewAllowedCommandMatchRequest {
  command: string;
  rules: string[];
  auto_allow_all_commands: boolean;
  approval_mode: string;
}

export interface CommandMatchPreview {
  command: string;
  matched: boolean;
  matched_rules: string[];
  reason: string;
}
