// The file-access section: the directory policy (all folders or only the allowed ones, the
// allowed roots, those granted while the program runs, the protected ones), what the open
// session may reach, and a browser of the workspace's files.

import { useCallback, useEffect, useState } from 'react';
import { useI18n } from '../../../lib/i18n';
import {
  changePolicyRoot,
  clearRuntimeAllowedRoots,
  getFileAccessPolicy,
  setAllowAllDirectories,
  type PolicyRootChange,
} from '../../../lib/commands/agent';
import { createDirectory, listDirectoryEntries } from '../../../lib/commands/file_manager';
import type { FileAccessPolicy, FileAccessRootEntry } from '../../../lib/types/agent';
import type { CommandReply } from '../../../lib/types/command';
import { selection } from '../../chat/selection';
import { getWorkingDirectory, listAttachmentAllowedRoots } from '../../../lib/commands/session';
import type { DirectoryEntryInfo } from '../../../lib/types/file_manager';
import type { SectionProps } from '../sectionProps';
import '../parts/data-sections.css';
import { Card, SectionHeader } from '../../../components/Card';
import { DataTable } from '../../../components/DataTable';
import { Switch, TextInput } from '../../../components/Field';
import { InlineError } from '../../../components/Notice';
import { formatBytes } from '../../../lib/format';

function parentOf(path: string): string {
  const cut = path.replace(/\/+$/, '').lastIndexOf('/');
  return cut <= 0 ? '/' : path.slice(0, cut);
}

/** A list of roots with a remove button each (when removing is offered) and a field to add one. */
function RootList({
  kind,
  roots,
  onRemove,
  onAdd,
  empty,
  readOnly = [],
}: {
  kind: string;
  roots: FileAccessRootEntry[];
  onRemove?: (path: string) => void;
  onAdd?: (path: string) => Promise<boolean>;
  empty: string;
  /** Roots flagged as read-only for unasked commands. */
  readOnly?: string[];
}) {
  const { t } = useI18n();
  const [path, setPath] = useState('');
  return (
    <>
      {roots.length === 0 ? (
        <p className="empty-note">{empty}</p>
      ) : (
        <ul className="policy-roots" data-roots={kind}>
          {roots.map((r) => (
            <li key={r.path} data-root={r.path}>
              <span className="policy-root-name">{r.name}</span>
              <span className="data-path" title={r.path}>
                {r.path}
              </span>
              {readOnly.includes(r.path) && (
                <span className="policy-root-warning" data-read-only-root={r.path}>
                  {t('files.tooBroadRoot')}
                </span>
              )}
              {onRemove && (
                <button type="button" className="btn btn-quiet btn-small" data-remove={r.path} onClick={() => onRemove(r.path)}>
                  {t('files.remove')}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {onAdd && (
        <form
          className="form-actions"
          onSubmit={(e) => {
            e.preventDefault();
            void onAdd(path).then((added) => added && setPath(''));
          }}
        >
          <TextInput mono className="root-path-input" aria-label={t('files.pathLabel')} placeholder={t('files.pathPlaceholder')} value={path} onChange={setPath} data-add-path={kind} />
          <button type="submit" className="btn" disabled={path.trim() === ''} data-add={kind}>
            {t('files.add')}
          </button>
        </form>
      )}
    </>
  );
}

export default function Section({ title }: SectionProps) {
  const { t } = useI18n();
  const [policy, setPolicy] = useState<FileAccessPolicy | null>(null);
  const [policyError, setPolicyError] = useState<string | null>(null);
  const [roots, setRoots] = useState<string[] | null>(null);
  const [rootsError, setRootsError] = useState<string | null>(null);
  const [home, setHome] = useState<string | null>(null);
  const [dir, setDir] = useState<string | null>(null);
  const [entries, setEntries] = useState<DirectoryEntryInfo[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [newName, setNewName] = useState('');

  const open = useCallback(async (path: string) => {
    const reply = await listDirectoryEntries(path);
    if (!reply.ok) return setError(reply.error);
    setError(null);
    setDir(path);
    setEntries(reply.data ?? []);
  }, []);

  // What the open session may reach follows every change of the policy.
  const loadReach = useCallback(() => {
    void listAttachmentAllowedRoots(selection().sessionId ?? undefined).then((reply) => {
      if (reply.ok) {
        setRoots(reply.data ?? []);
        setRootsError(null);
      } else setRootsError(reply.error);
    });
  }, []);

  const took = useCallback(
    (reply: CommandReply<FileAccessPolicy>): boolean => {
      if (!reply.ok || !reply.data) {
        setPolicyError(reply.error);
        return false;
      }
      setPolicy(reply.data);
      setPolicyError(null);
      loadReach();
      return true;
    },
    [loadReach],
  );

  useEffect(() => {
    void getFileAccessPolicy().then(took);
  }, [took]);

  const change = async (command: PolicyRootChange, path: string) => took(await changePolicyRoot(command, path.trim()));

  useEffect(() => {
    void getWorkingDirectory().then((reply) => {
      if (!reply.ok || !reply.data) return setError(reply.error);
      setHome(reply.data);
      void open(reply.data);
    });
  }, [open]);

  const createFolder = async () => {
    if (!dir) return;
    const reply = await createDirectory(dir, newName);
    if (!reply.ok) return setError(reply.error);
    setNewName('');
    await open(dir);
  };

  return (
    <div className="form-page" data-screen="file_access">
      <SectionHeader title={title} intro={t('files.intro')} />
      <InlineError text={policyError} />
      {policy && (
        <>
          <Card title={t('files.policy')} id="policy">
            <Switch
              label={t('files.allowAll')}
              hint={t('files.allowAllHint')}
              checked={policy.allow_all_directories}
              onChange={(on) => void setAllowAllDirectories(on).then(took)}
            />
          </Card>
          <Card title={t('files.defaultRoots')} id="default-roots">
            <RootList
              kind="default"
              roots={policy.default_allowed_roots}
              empty={t('files.noDefaultRoots')}
              readOnly={policy.sandbox_read_only_roots ?? []}
              onRemove={(p) => void change('remove_default_allowed_root_cmd', p)}
              onAdd={(p) => change('add_default_allowed_root_cmd', p)}
            />
          </Card>
          <Card
            title={t('files.runtimeRoots')}
            id="runtime-roots"
            aside={
              policy.runtime_allowed_roots.length > 0 && (
                <button type="button" className="btn btn-small" data-action="clear-runtime" onClick={() => void clearRuntimeAllowedRoots().then(took)}>
                  {t('files.clearRuntime')}
                </button>
              )
            }
          >
            <RootList kind="runtime" roots={policy.runtime_allowed_roots} empty={t('files.noRuntimeRoots')} />
          </Card>
          <Card title={t('files.protectedRoots')} id="protected-roots">
            <p className="muted form-intro">{t('files.protectedHint')}</p>
            <RootList
              kind="protected"
              roots={policy.protected_roots}
              empty={t('files.noProtectedRoots')}
              onRemove={(p) => void change('remove_protected_root_cmd', p)}
              onAdd={(p) => change('add_protected_root_cmd', p)}
            />
          </Card>
        </>
      )}
      <Card title={t('files.roots')} id="session-reach">
        <p className="muted form-intro">{t('files.reachHint')}</p>
        <InlineError text={rootsError} />
        {roots && roots.length === 0 && <p className="empty-note">{t('files.allRoots')}</p>}
        {roots && roots.length > 0 && (
          <ul className="data-path data-roots" data-allowed-roots>
            {roots.map((r) => (
              <li key={r}>{r}</li>
            ))}
          </ul>
        )}
      </Card>
      <Card title={t('files.workspace')}>
        <div className="file-crumb">
          <button type="button" className="btn btn-small" disabled={!dir || dir === home} onClick={() => dir && void open(parentOf(dir))}>
            {t('files.up')}
          </button>
          <span className="data-path">{dir ?? '—'}</span>
        </div>
        <InlineError text={error} />
        <DataTable
          data-entries
          empty={t('files.emptyDir')}
          columns={[{ label: t('form.name') }, { label: t('form.size'), num: true }, { label: t('form.modifiedAt') }]}
          items={entries}
          row={(e) => (
            <tr key={e.path}>
              <td>
                {e.type === 'folder' ? (
                  <button type="button" className="btn btn-quiet btn-small" onClick={() => void open(e.path)}>
                    <span className="entry-kind">{t('files.folder')}</span>
                    {e.name}
                  </button>
                ) : (
                  <span>
                    <span className="entry-kind">{t('files.file')}</span>
                    {e.name}
                  </span>
                )}
              </td>
              <td className="num">{e.size_bytes === null ? '' : formatBytes(e.size_bytes)}</td>
              <td className="muted">{e.modified_at}</td>
            </tr>
          )}
        />
        <div className="form-actions">
          <TextInput
            className="folder-name-input"
            aria-label={t('files.newFolderName')}
            placeholder={t('files.newFolderName')}
            value={newName}
            onChange={setNewName}
          />
          <button type="button" className="btn" disabled={!dir || newName.trim() === ''} onClick={() => void createFolder()}>
            {t('files.newFolder')}
          </button>
        </div>
      </Card>
    </div>
  );
}
