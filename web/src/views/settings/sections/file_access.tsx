import { useCallback, useEffect, useState } from 'react';
import { useI18n } from '../../../lib/i18n';
import { createDirectory, listDirectoryEntries } from '../../../lib/commands/file_manager';
import { getWorkingDirectory, listAttachmentAllowedRoots } from '../../../lib/commands/session';
import type { DirectoryEntryInfo } from '../../../lib/types/file_manager';
import type { SectionProps } from '../sectionProps';
import '../parts/data-sections.css';
import { Card, SectionHeader } from '../../../components/Card';
import { DataTable } from '../../../components/DataTable';
import { TextInput } from '../../../components/Field';
import { InlineError } from '../../../components/Notice';
import { formatBytes } from '../../../lib/format';

function parentOf(path: string): string {
  const cut = path.replace(/\/+$/, '').lastIndexOf('/');
  return cut <= 0 ? '/' : path.slice(0, cut);
}

export default function Section({ title }: SectionProps) {
  const { t } = useI18n();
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

  useEffect(() => {
    void listAttachmentAllowedRoots().then((reply) => {
      if (reply.ok) setRoots(reply.data ?? []);
      else setRootsError(reply.error);
    });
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
      <Card title={t('files.roots')}>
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
