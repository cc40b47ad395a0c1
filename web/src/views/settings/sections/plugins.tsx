// The skill and plugin centre: every skill with its install state, a new skill written here, an
// import from GitHub with the security scan the user confirms, and editing of own skills.

import { useCallback, useEffect, useState } from 'react';
import { useI18n } from '../../../lib/i18n';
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
import type { PendingReply } from '../../../lib/types/command';
import { parseTags, type PluginSecurityReport, type PluginView } from '../../../lib/types/skills';
import type { SectionProps } from '../sectionProps';
import { Card, SectionHeader } from '../../../components/Card';
import { bound, TextArea, TextAreaField, TextField, TextInput } from '../../../components/Field';
import { InlineError, NoticeLine, useNotice } from '../../../components/Notice';
import './plugins.css';

interface Draft {
  skill_name: string;
  display_name: string;
  description: string;
  category: string;
  tags: string;
  skill_content: string;
  import_url: string | null;
}

const EMPTY: Draft = {
  skill_name: '',
  display_name: '',
  description: '',
  category: '',
  tags: '',
  skill_content: '',
  import_url: null,
};

function SkillForm({ draft, setDraft }: { draft: Draft; setDraft: (d: Draft) => void }) {
  const { t } = useI18n();
  const field = (key: Exclude<keyof Draft, 'import_url'>) => bound(draft, key, (k, value) => setDraft({ ...draft, [k]: value }));
  return (
    <div className="form-grid">
      <TextField label={t('plugins.skillName')} hint={t('plugins.skillNameHint')} {...field('skill_name')} />
      <TextField label={t('plugins.displayName')} {...field('display_name')} />
      <TextField label={t('plugins.category')} {...field('category')} />
      <TextField label={t('plugins.tags')} hint={t('plugins.tagsHint')} {...field('tags')} />
      <TextField label={t('plugins.description')} wide {...field('description')} />
      <TextAreaField label={t('plugins.content')} wide mono className="plugin-content" {...field('skill_content')} />
    </div>
  );
}

/** A card's closing choice: go ahead, or leave it. */
function TwoActions({
  primary,
  onPrimary,
  secondary,
  onSecondary,
}: {
  primary: string;
  onPrimary: () => void;
  secondary: string;
  onSecondary: () => void;
}) {
  return (
    <div className="plugin-actions">
      <button type="button" className="btn btn-primary" onClick={onPrimary}>
        {primary}
      </button>
      <button type="button" className="btn" onClick={onSecondary}>
        {secondary}
      </button>
    </div>
  );
}

export default function Section({ title }: SectionProps) {
  const { t } = useI18n();
  const [plugins, setPlugins] = useState<PluginView[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [notice, showNotice] = useNotice();
  const [draft, setDraft] = useState<Draft>(EMPTY);
  const [mode, setMode] = useState<'none' | 'create' | 'import'>('none');
  const [githubUrl, setGithubUrl] = useState('');
  const [fetching, setFetching] = useState(false);
  const [fetchError, setFetchError] = useState<string | null>(null);
  const [report, setReport] = useState<PluginSecurityReport | null>(null);
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);

  const refresh = useCallback(async () => {
    const reply = await listPlugins();
    if (!reply.ok) return setError(reply.error);
    setPlugins(reply.data ?? []);
  }, []);
  useEffect(() => void refresh(), [refresh]);

  // The reply's data, or undefined after showing the refusal.
  const run = async <T,>(call: PendingReply<T>): Promise<T | null | undefined> => {
    const reply = await call;
    if (!reply.ok) {
      setError(reply.error);
      return undefined;
    }
    setError(null);
    return reply.data;
  };

  const toggle = async (p: PluginView) => {
    const done = await run(p.installed ? uninstallPlugin(p.id) : installPlugin(p.id));
    if (done === undefined) return;
    showNotice(t(p.installed ? 'plugins.uninstalled' : 'plugins.installed', { name: p.name }));
    await refresh();
  };

  const request = () => ({
    skill_name: draft.skill_name,
    display_name: draft.display_name,
    description: draft.description,
    category: draft.category,
    tags: parseTags(draft.tags),
    skill_content: draft.skill_content,
  });

  const submit = async () => {
    if (mode === 'create') {
      const ref = await run(createPlugin(request()));
      if (!ref) return;
      showNotice(t('plugins.createdInstalled', { name: ref.name }));
    } else {
      const ref = await run(importPlugin({ ...request(), import_url: draft.import_url }));
      if (!ref) return;
      const scan = await run(scanPluginSecurity(ref.id));
      if (scan) setReport(scan);
    }
    setDraft(EMPTY);
    setMode('none');
    await refresh();
  };

  const fetchGithub = async () => {
    setFetching(true);
    const reply = await fetchGithubSkill(githubUrl);
    setFetching(false);
    // Shown beside the address, where the user acted.
    setFetchError(reply.ok ? null : reply.error);
    const info = reply.ok ? reply.data : null;
    if (!info) return;
    setDraft({
      skill_name: info.skill_name,
      display_name: info.display_name,
      description: info.description,
      category: info.category,
      tags: info.tags.join(', '),
      skill_content: info.skill_content,
      import_url: info.url,
    });
  };

  const confirm = async () => {
    if (!report) return;
    const done = await run(confirmPluginSecurity(report.plugin_id));
    if (done === undefined) return;
    setReport(null);
    showNotice(t('plugins.confirmedInstalled'));
    await refresh();
  };

  const startEdit = async (p: PluginView) => {
    const content = await run(getPluginContent(p.id));
    if (content) setEditing({ id: p.id, text: content.skill_content });
  };
  const saveEdit = async () => {
    if (!editing) return;
    const done = await run(updatePluginContent(editing.id, editing.text));
    if (done === undefined) return;
    setEditing(null);
    showNotice(t('plugins.contentSaved'));
  };
  const remove = async (p: PluginView) => {
    if (!window.confirm(t('plugins.deleteConfirm', { name: p.name }))) return;
    const done = await run(deletePlugin(p.id));
    if (done === undefined) return;
    showNotice(t('plugins.deletedName', { name: p.name }));
    await refresh();
  };

  return (
    <div className="settings-section plugins-section">
      <SectionHeader title={title} intro={t('plugins.intro')}>
        <button type="button" className="btn" onClick={() => setMode(mode === 'create' ? 'none' : 'create')}>
          {t('plugins.new')}
        </button>
        <button type="button" className="btn" onClick={() => setMode(mode === 'import' ? 'none' : 'import')}>
          {t('plugins.import')}
        </button>
      </SectionHeader>
      <InlineError text={error} />
      <NoticeLine notice={notice} />

      {report && (
        <Card title={t('plugins.scanResult')} id="security-report">
          {report.is_safe ? (
            <p>{t('plugins.noIssues')}</p>
          ) : (
            <ul className="plugin-issues">
              {report.issues.map((i) => (
                <li key={i}>{i}</li>
              ))}
            </ul>
          )}
          <TwoActions
            primary={t('plugins.confirmInstall')}
            onPrimary={() => void confirm()}
            secondary={t('plugins.skipInstall')}
            onSecondary={() => setReport(null)}
          />
        </Card>
      )}

      {mode !== 'none' && (
        <Card title={mode === 'create' ? t('plugins.new') : t('plugins.import')} id="skill-form">
          {mode === 'import' && (
            <div className="plugin-inline-form">
              <TextInput name="github_url" placeholder="https://github.com/owner/repo" value={githubUrl} onChange={setGithubUrl} />
              <button type="button" className="btn" disabled={fetching || githubUrl.trim() === ''} onClick={() => void fetchGithub()}>
                {fetching ? t('plugins.fetching') : t('plugins.fetch')}
              </button>
            </div>
          )}
          {mode === 'import' && <InlineError text={fetchError} />}
          <SkillForm draft={draft} setDraft={setDraft} />
          <button type="button" className="btn btn-primary" onClick={() => void submit()}>
            {mode === 'create' ? t('plugins.create') : t('plugins.importScan')}
          </button>
        </Card>
      )}

      {editing && (
        <Card title={t('plugins.editContent')} id="skill-editor">
          <TextArea mono className="plugin-content" name="edit_content" value={editing.text} onChange={(text) => setEditing({ ...editing, text })} />
          <TwoActions
            primary={t('form.save')}
            onPrimary={() => void saveEdit()}
            secondary={t('form.cancel')}
            onSecondary={() => setEditing(null)}
          />
        </Card>
      )}

      <ul className="plugin-grid">
        {plugins.map((p, i) => (
          <li key={`${p.source}-${p.id}-${i}`} className="form-card plugin-card" data-plugin-id={p.id}>
            <div className="plugin-head">
              <strong>{p.name}</strong>
              <span className="plugin-badge">{t(`plugins.source.${p.source}`)}</span>
              {!p.security_checked && <span className="plugin-badge plugin-badge-warn">{t('plugins.unchecked')}</span>}
            </div>
            <p className="muted plugin-desc">{p.description}</p>
            <p className="plugin-meta muted">
              {p.category} · v{p.version} · {p.author}
              {p.tags.length > 0 && ` · ${p.tags.join(t('form.listSep'))}`}
            </p>
            <div className="plugin-actions">
              <button type="button" className={`btn btn-small${p.installed ? '' : ' btn-primary'}`} onClick={() => void toggle(p)}>
                {p.installed ? t('plugins.uninstall') : t('plugins.install')}
              </button>
              {p.source === 'user_created' && (
                <button type="button" className="btn btn-small" onClick={() => void startEdit(p)}>
                  {t('form.edit')}
                </button>
              )}
              {p.source !== 'builtin' && (
                <button type="button" className="btn btn-small btn-danger" onClick={() => void remove(p)}>
                  {t('form.delete')}
                </button>
              )}
            </div>
          </li>
        ))}
      </ul>
    </div>
  );
}
