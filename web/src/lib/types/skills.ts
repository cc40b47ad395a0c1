// Records of the plugin commands, named as the core names them.

export type SkillSource = 'builtin' | 'user_created' | 'imported';

export interface PluginView {
  id: string;
  name: string;
  description: string;
  icon_key: string;
  category: string;
  tags: string[];
  installed: boolean;
  version: string;
  author: string;
  source: SkillSource;
  import_url: string | null;
  security_checked: boolean;
  security_issues: string[];
}

export interface PluginRef {
  id: string;
  name: string;
}

export interface PluginSecurityReport {
  plugin_id: string;
  issues: string[];
  is_safe: boolean;
}

export interface PluginContent {
  id: string;
  skill_content: string;
}

export interface CreatePluginRequest {
  skill_name: string;
  display_name: string;
  description: string;
  category: string;
  tags?: string[];
  skill_content: string;
}

export interface ImportPluginRequest extends CreatePluginRequest {
  import_url?: string | null;
}

export interface GithubSkillInfo {
  skill_name: string;
  display_name: string;
  description: string;
  author: string;
  version: string;
  category: string;
  tags: string[];
  skill_content: string;
  url: string;
}

export const SOURCE_LABELS: Record<SkillSource, string> = {
  builtin: '内置',
  user_created: '自建',
  imported: '导入',
};

/** Tags typed as "a, b，c" into a clean list. */
export function parseTags(text: string): string[] {
  return text
    .split(/[,，、]/)
    .map((t) => t.trim())
    .filter((t) => t !== '');
}
