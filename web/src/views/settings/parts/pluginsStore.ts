// The skill and plugin centre outside React: the list, the open form (a new skill or an import,
// with the GitHub address and its fetch), the security report waiting for the user's choice,
// the skill whose content is being edited and the last refusal. Every change goes through
// stepPlugins; the calls live in PluginsModel and dispatch what they learned.

import { t } from '../../../lib/i18n';
import {
  confirmPluginSecurity,
  createPlugin,
  deletePlugin,
  fetchGithubSkill,
  getPluginContent,
  importPlugin,
  installPlugin,
  listPlugins,
  scanPluginSecurity,
  uninstallPlugin,
  updatePluginContent,
} from '../../../lib/commands/skills';
import { StoreModel } from '../../../lib/store';
import type { PendingReply } from '../../../lib/types/command';
import {
  parseTags,
  type CreatePluginRequest,
  type GithubSkillInfo,
  type ImportPluginRequest,
  type PluginSecurityReport,
  type PluginView,
} from '../../../lib/types/skills';

/** The create or import request as the form holds it: the tags as typed. */
export type SkillDraft = Omit<ImportPluginRequest, 'tags' | 'import_url'> & { tags: string; import_url: string | null };

export const EMPTY_DRAFT: SkillDraft = {
  skill_name: '',
  display_name: '',
  description: '',
  category: '',
  tags: '',
  skill_content: '',
  import_url: null,
};

export type FormMode = 'none' | 'create' | 'import';

export interface PluginsState {
  plugins: PluginView[];
  error: string | null;
  mode: FormMode;
  draft: SkillDraft;
  githubUrl: string;
  fetching: boolean;
  fetchError: string | null;
  report: PluginSecurityReport | null;
  editing: { id: string; text: string } | null;
}

export type PluginsAction =
  | { kind: 'listed'; plugins: PluginView[] }
  | { kind: 'failed'; error: string | null }
  | { kind: 'mode'; mode: FormMode }
  | { kind: 'draft'; change: Partial<SkillDraft> }
  | { kind: 'githubUrl'; url: string }
  | { kind: 'fetching' }
  | { kind: 'fetched'; info: GithubSkillInfo }
  | { kind: 'fetchFailed'; error: string | null }
  | { kind: 'submitted' }
  | { kind: 'report'; report: PluginSecurityReport | null }
  | { kind: 'editing'; editing: { id: string; text: string } | null }
  | { kind: 'editText'; text: string };

export const PLUGINS_START: PluginsState = {
  plugins: [],
  error: null,
  mode: 'none',
  draft: EMPTY_DRAFT,
  githubUrl: '',
  fetching: false,
  fetchError: null,
  report: null,
  editing: null,
};

export function draftOfGithub(info: GithubSkillInfo): SkillDraft {
  return {
    skill_name: info.skill_name,
    display_name: info.display_name,
    description: info.description,
    category: info.category,
    tags: info.tags.join(', '),
    skill_content: info.skill_content,
    import_url: info.url,
  };
}

export function requestOf(draft: SkillDraft): CreatePluginRequest {
  return {
    skill_name: draft.skill_name,
    display_name: draft.display_name,
    description: draft.description,
    category: draft.category,
    tags: parseTags(draft.tags),
    skill_content: draft.skill_content,
  };
}

export function stepPlugins(s: PluginsState, a: PluginsAction): PluginsState {
  switch (a.kind) {
    case 'listed':
      return { ...s, plugins: a.plugins };
    case 'failed':
      return s.error === a.error ? s : { ...s, error: a.error };
    case 'mode':
      // The same button again closes its form.
      return { ...s, mode: s.mode === a.mode ? 'none' : a.mode };
    case 'draft':
      return { ...s, draft: { ...s.draft, ...a.change } };
    case 'githubUrl':
      return { ...s, githubUrl: a.url };
    case 'fetching':
      return { ...s, fetching: true };
    case 'fetched':
      return { ...s, fetching: false, fetchError: null, draft: draftOfGithub(a.info) };
    case 'fetchFailed':
      return { ...s, fetching: false, fetchError: a.error };
    case 'submitted':
      return { ...s, draft: EMPTY_DRAFT, mode: 'none' };
    case 'report':
      return { ...s, report: a.report };
    case 'editing':
      return { ...s, editing: a.editing };
    case 'editText':
      return s.editing ? { ...s, editing: { ...s.editing, text: a.text } } : s;
  }
}

/** The centre's calls; those that end with something to say resolve to its text. */
export class PluginsModel extends StoreModel<PluginsState, PluginsAction> {
  constructor() {
    super(PLUGINS_START, stepPlugins);
  }

  refresh = async () => {
    const reply = await listPlugins();
    if (!reply.ok) return this.dispatch({ kind: 'failed', error: reply.error });
    this.dispatch({ kind: 'listed', plugins: reply.data ?? [] });
  };

  // The reply's data, or undefined after showing the refusal.
  private async run<T>(call: PendingReply<T>): Promise<T | null | undefined> {
    const reply = await call;
    this.dispatch({ kind: 'failed', error: reply.ok ? null : reply.error });
    return reply.ok ? reply.data : undefined;
  }

  async toggle(p: PluginView): Promise<string | null> {
    const done = await this.run(p.installed ? uninstallPlugin(p.id) : installPlugin(p.id));
    if (done === undefined) return null;
    await this.refresh();
    return t(p.installed ? 'plugins.uninstalled' : 'plugins.installed', { name: p.name });
  }

  /** Creates the skill, or imports it and scans it (the report then waits for the user). */
  async submit(): Promise<string | null> {
    const { mode, draft } = this.state;
    let said: string | null = null;
    if (mode === 'create') {
      const ref = await this.run(createPlugin(requestOf(draft)));
      if (!ref) return null;
      said = t('plugins.createdInstalled', { name: ref.name });
    } else if (mode === 'import') {
      const ref = await this.run(importPlugin({ ...requestOf(draft), import_url: draft.import_url }));
      if (!ref) return null;
      const scan = await this.run(scanPluginSecurity(ref.id));
      if (scan) this.dispatch({ kind: 'report', report: scan });
    } else return null;
    this.dispatch({ kind: 'submitted' });
    await this.refresh();
    return said;
  }

  async fetchGithub() {
    this.dispatch({ kind: 'fetching' });
    const reply = await fetchGithubSkill(this.state.githubUrl);
    // Shown beside the address, where the user acted.
    if (reply.ok && reply.data) this.dispatch({ kind: 'fetched', info: reply.data });
    else this.dispatch({ kind: 'fetchFailed', error: reply.ok ? null : reply.error });
  }

  async confirm(): Promise<string | null> {
    const { report } = this.state;
    if (!report) return null;
    const done = await this.run(confirmPluginSecurity(report.plugin_id));
    if (done === undefined) return null;
    this.dispatch({ kind: 'report', report: null });
    await this.refresh();
    return t('plugins.confirmedInstalled');
  }

  async startEdit(p: PluginView) {
    const content = await this.run(getPluginContent(p.id));
    if (content) this.dispatch({ kind: 'editing', editing: { id: p.id, text: content.skill_content } });
  }

  async saveEdit(): Promise<string | null> {
    const { editing } = this.state;
    if (!editing) return null;
    const done = await this.run(updatePluginContent(editing.id, editing.text));
    if (done === undefined) return null;
    this.dispatch({ kind: 'editing', editing: null });
    return t('plugins.contentSaved');
  }

  async remove(p: PluginView): Promise<string | null> {
    const done = await this.run(deletePlugin(p.id));
    if (done === undefined) return null;
    await this.refresh();
    return t('plugins.deletedName', { name: p.name });
  }
}
