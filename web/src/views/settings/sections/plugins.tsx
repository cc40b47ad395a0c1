// The skill and plugin centre: every skill with its install state, a new skill written here, an
// import from GitHub with the security scan the user confirms, and editing of own skills.

import { useEffect, useRef } from 'react';
import { useI18n } from '../../../lib/i18n';
import { useLayer } from '../../../lib/layers';
import { useModel, useStore } from '../../../lib/store';
import type { SectionProps } from '../sectionProps';
import { Card, SectionHeader } from '../../../components/Card';
import { bound, TextArea, TextAreaField, TextField, TextInput } from '../../../components/Field';
import { InlineError, NoticeLine, useNotice } from '../../../components/Notice';
import { PluginsModel, type SkillDraft } from '../parts/pluginsStore';
import './plugins.css';

function SkillForm({ draft, onChange }: { draft: SkillDraft; onChange: (change: Partial<SkillDraft>) => void }) {
  const { t } = useI18n();
  const field = (key: Exclude<keyof SkillDraft, 'import_url'>) => bound(draft, key, (k, value) => onChange({ [k]: value }));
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
  const model = useModel(() => new PluginsModel());
  const { plugins, error, mode, draft, githubUrl, fetching, fetchError, report, editing } = useStore(model.store);
  const [notice, showNotice] = useNotice();
  useEffect(() => void model.refresh(), [model]);
  // 新建技能 and 导入 open their form on its first field, a skill's 编辑 its text.
  const skillForm = useRef<HTMLElement>(null);
  useLayer(skillForm, {}, mode !== 'none' && mode);
  const skillEditor = useRef<HTMLElement>(null);
  useLayer(skillEditor, {}, !!editing);
  const say = (call: Promise<string | null>) => void call.then((text) => text && showNotice(text));
  const remove = (name: string, call: () => Promise<string | null>) => {
    if (window.confirm(t('plugins.deleteConfirm', { name }))) say(call());
  };

  return (
    <div className="form-page plugins-section">
      <SectionHeader title={title} intro={t('plugins.intro')}>
        <button type="button" className="btn" data-action="new-skill" onClick={() => model.dispatch({ kind: 'mode', mode: 'create' })}>
          {t('plugins.new')}
        </button>
        <button type="button" className="btn" data-action="import-skill" onClick={() => model.dispatch({ kind: 'mode', mode: 'import' })}>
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
            onPrimary={() => say(model.confirm())}
            secondary={t('plugins.skipInstall')}
            onSecondary={() => model.dispatch({ kind: 'report', report: null })}
          />
        </Card>
      )}

      {mode !== 'none' && (
        <Card key={mode} ref={skillForm} title={mode === 'create' ? t('plugins.new') : t('plugins.import')} id="skill-form">
          {mode === 'import' && (
            <div className="plugin-inline-form">
              <TextInput name="github_url" placeholder="https://github.com/owner/repo" value={githubUrl} onChange={(url) => model.dispatch({ kind: 'githubUrl', url })} />
              <button type="button" className="btn" disabled={fetching || githubUrl.trim() === ''} onClick={() => void model.fetchGithub()}>
                {fetching ? t('plugins.fetching') : t('plugins.fetch')}
              </button>
            </div>
          )}
          {mode === 'import' && <InlineError text={fetchError} />}
          <SkillForm draft={draft} onChange={(change) => model.dispatch({ kind: 'draft', change })} />
          <div className="form-actions">
            <button type="button" className="btn btn-primary" onClick={() => say(model.submit())}>
              {mode === 'create' ? t('plugins.create') : t('plugins.importScan')}
            </button>
            <button type="button" className="btn" data-action="skill-cancel" onClick={() => model.dispatch({ kind: 'mode', mode: 'none' })}>
              {t('form.cancel')}
            </button>
          </div>
        </Card>
      )}

      {editing && (
        <Card ref={skillEditor} title={t('plugins.editContent')} id="skill-editor">
          <TextArea mono className="plugin-content" name="edit_content" aria-label={t('plugins.editContent')} value={editing.text} onChange={(text) => model.dispatch({ kind: 'editText', text })} />
          <TwoActions
            primary={t('form.save')}
            onPrimary={() => say(model.saveEdit())}
            secondary={t('form.cancel')}
            onSecondary={() => model.dispatch({ kind: 'editing', editing: null })}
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
              <button type="button" className={`btn btn-small${p.installed ? '' : ' btn-primary'}`} onClick={() => say(model.toggle(p))}>
                {p.installed ? t('plugins.uninstall') : t('plugins.install')}
              </button>
              {p.source === 'user_created' && (
                <button type="button" className="btn btn-small" onClick={() => void model.startEdit(p)}>
                  {t('form.edit')}
                </button>
              )}
              {p.source !== 'builtin' && (
                <button type="button" className="btn btn-small btn-danger" onClick={() => remove(p.name, () => model.remove(p))}>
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
