// The file-access section: the directory policy (all folders or only the allowed ones, the
// allowed roots, those granted while the program runs, the protected ones), what the open
// session may reach, and a browser of the workspace's files. Its state and calls live in its
// model (fileAccessStore.ts); a long folder is drawn a screenful at a time (EntryList).

import { useEffect } from 'react';
import { currentLocale, useI18n } from '../../../lib/i18n';
import { useModel, useStore } from '../../../lib/store';
import type { FileAccessRootEntry } from '../../../lib/types/agent';
import { selection } from '../../../lib/selection';
import type { SectionProps } from '../sectionProps';
import '../parts/data-sections.css';
import { EntryList } from '../parts/EntryList';
import { FileAccessModel, parentOf, type AddedRoot, type Listing, type RootKind } from '../parts/fileAccessStore';
import { Card, SectionHeader } from '../../../components/Card';
import { Switch, TextInput } from '../../../components/Field';
import { InlineError } from '../../../components/Notice';

/** A list of roots with a remove button each (when removing is offered) and a field to add one. */
function RootList({
  kind,
  roots,
  onRemove,
  adding,
  empty,
  readOnly = [],
}: {
  kind: string;
  roots: FileAccessRootEntry[];
  onRemove?: (path: string) => void;
  /** The path being typed and what to do with it, when adding is offered; what the last add became. */
  adding?: { text: string; onText: (text: string) => void; onAdd: () => void; added: AddedRoot | null };
  empty: string;
  /** Roots flagged as read-only for unasked commands. */
  readOnly?: string[];
}) {
  const { t } = useI18n();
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
      {adding && (
        <form
          className="form-actions"
          onSubmit={(e) => {
            e.preventDefault();
            adding.onAdd();
          }}
        >
          <TextInput
            mono
            className="root-path-input"
            aria-label={t('files.pathLabel')}
            placeholder={t('files.pathPlaceholder')}
            value={adding.text}
            onChange={adding.onText}
            data-add-path={kind}
          />
          <button type="submit" className="btn" disabled={adding.text.trim() === ''} data-add={kind}>
            {t('files.add')}
          </button>
        </form>
      )}
      {adding?.added && (
        <p className="muted root-added" role="status" data-added-root={kind}>
          {adding.added.path === null
            ? t('files.alreadyListed', { path: adding.added.typed })
            : t('files.addedAs', { path: adding.added.path })}
        </p>
      )}
    </>
  );
}

/** How many entries the folder holds, of which folders and files. */
function EntryCount({ listing }: { listing: Listing }) {
  const { t } = useI18n();
  const n = (x: number) => x.toLocaleString(currentLocale());
  return (
    <p className="muted entry-count" data-entry-summary>
      {t('files.count', { n: n(listing.entries.length), folders: n(listing.folders), files: n(listing.files) })}
    </p>
  );
}

export default function Section({ title }: SectionProps) {
  const { t } = useI18n();
  const model = useModel(() => new FileAccessModel(() => selection().sessionId));
  const { policy, policyError, adding, added, roots, rootsError, home, listing, reading, error, newName } = useStore(model.store);
  useEffect(() => void model.start(), [model]);

  const dir = listing?.dir ?? null;
  const addingTo = (root: RootKind) => ({
    text: adding[root],
    onText: (text: string) => model.dispatch({ kind: 'adding', root, text }),
    onAdd: () => void model.add(root),
    added: added?.root === root ? added : null,
  });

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
              onChange={(on) => void model.allowAll(on)}
            />
          </Card>
          <Card title={t('files.defaultRoots')} id="default-roots">
            <RootList
              kind="default"
              roots={policy.default_allowed_roots}
              empty={t('files.noDefaultRoots')}
              readOnly={policy.sandbox_read_only_roots ?? []}
              onRemove={(p) => void model.remove('remove_default_allowed_root_cmd', p)}
              adding={addingTo('default')}
            />
          </Card>
          <Card
            title={t('files.runtimeRoots')}
            id="runtime-roots"
            aside={
              policy.runtime_allowed_roots.length > 0 && (
                <button type="button" className="btn btn-small" data-action="clear-runtime" onClick={() => void model.clearRuntime()}>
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
              onRemove={(p) => void model.remove('remove_protected_root_cmd', p)}
              adding={addingTo('protected')}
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
      <Card title={t('files.workspace')} id="workspace-files">
        <div className="file-crumb">
          <button type="button" className="btn btn-small" disabled={!dir || dir === home} onClick={() => dir && void model.openFolder(parentOf(dir))}>
            {t('files.up')}
          </button>
          <span className="data-path">{dir ?? '—'}</span>
        </div>
        <InlineError text={error} />
        {reading !== null && (
          <p className="muted entry-count" role="status" data-entries-reading>
            {t('files.reading', { dir: reading })}
          </p>
        )}
        {listing && reading === null && <EntryCount listing={listing} />}
        {listing &&
          (listing.entries.length === 0 ? (
            <p className="empty-note">{t('files.emptyDir')}</p>
          ) : (
            <EntryList dir={listing.dir} entries={listing.entries} onOpen={(path) => void model.openFolder(path)} />
          ))}
        <div className="form-actions">
          <TextInput
            className="folder-name-input"
            aria-label={t('files.newFolderName')}
            placeholder={t('files.newFolderName')}
            value={newName}
            onChange={(text) => model.dispatch({ kind: 'newName', text })}
          />
          <button type="button" className="btn" disabled={!dir || newName.trim() === ''} onClick={() => void model.createFolder()}>
            {t('files.newFolder')}
          </button>
        </div>
      </Card>
    </div>
  );
}
