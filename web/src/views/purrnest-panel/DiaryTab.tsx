import { useCallback, useEffect, type FormEvent } from 'react';
import { formatDateTime, useI18n } from '../../lib/i18n';
import { errorText, retryCannotHelp } from '../../lib/invoke';
import { shownText } from '../../components/Notice';
import {
  purrnestAddCatNote,
  purrnestDeleteCatNote,
  purrnestGetCatNotes,
  purrnestGetDiary,
  purrnestListCats,
} from '../../lib/commands/purrnest';
import { createDiaryStore, diaryLine, useOwnStore } from './tabStores';

const NOTE_LIMIT = 50;
const NOTE_MAX_CHARS = 500;

export function DiaryTab() {
  const { t } = useI18n();
  const [{ diary, notes, cats, loadError, draft, catId, noteError, busy }, dispatch] = useOwnStore(createDiaryStore);

  const reload = useCallback(async () => {
    try {
      const [d, n, c] = await Promise.all([
        purrnestGetDiary(),
        purrnestGetCatNotes({ limit: NOTE_LIMIT }),
        purrnestListCats(),
      ]);
      dispatch({ kind: 'read', diary: d, notes: n, cats: c });
    } catch (err) {
      dispatch({ kind: 'unreadable', error: errorText(err) });
    }
  }, [dispatch]);

  useEffect(() => {
    void reload();
  }, [reload]);

  const catName = (id: string | null) => {
    if (!id) return null;
    return cats.find((c) => c.id === id)?.name ?? t('purrnest.unknownCat');
  };

  const add = async (e: FormEvent) => {
    e.preventDefault();
    dispatch({ kind: 'adding' });
    try {
      // The store trims and checks the text; its refusal is shown as it stands.
      await purrnestAddCatNote({ cat_id: catId === '' ? null : catId, content: draft });
      dispatch({ kind: 'stored' });
      dispatch({ kind: 'notes', notes: await purrnestGetCatNotes({ limit: NOTE_LIMIT }) });
    } catch (err) {
      dispatch({ kind: 'refused', error: errorText(err) });
    } finally {
      dispatch({ kind: 'settled' });
    }
  };

  const remove = async (id: number) => {
    try {
      await purrnestDeleteCatNote({ note_id: id });
      dispatch({ kind: 'deleted' });
      dispatch({ kind: 'notes', notes: await purrnestGetCatNotes({ limit: NOTE_LIMIT }) });
    } catch (err) {
      dispatch({ kind: 'refused', error: errorText(err) });
    }
  };

  if (loadError) {
    return (
      <div className="notice notice-error" role="alert">
        <p>{shownText(loadError)}</p>
        {!retryCannotHelp(loadError) && (
          <button type="button" className="btn" onClick={() => void reload()}>
            {t('common.retry')}
          </button>
        )}
      </div>
    );
  }

  const chars = [...draft].length;
  return (
    <div className="purrnest-diary">
      <section className="purrnest-card" aria-labelledby="purrnest-notes-title">
        <h2 id="purrnest-notes-title" className="purrnest-card-title">
          {t('purrnest.notes.title')}
        </h2>
        <form className="purrnest-note-form" onSubmit={(e) => void add(e)}>
          <label className="visually-hidden" htmlFor="purrnest-note-text">
            {t('purrnest.notes.label')}
          </label>
          <textarea
            id="purrnest-note-text"
            className="purrnest-note-text"
            rows={3}
            value={draft}
            placeholder={t('purrnest.notes.placeholder')}
            onChange={(e) => dispatch({ kind: 'draft', text: e.target.value })}
          />
          <div className="purrnest-note-actions">
            <label className="purrnest-note-cat">
              <span>{t('purrnest.notes.cat')}</span>
              <select value={catId} onChange={(e) => dispatch({ kind: 'cat', id: e.target.value })}>
                <option value="">{t('purrnest.notes.noCat')}</option>
                {cats.map((c) => (
                  <option key={c.id} value={c.id}>
                    {c.name}
                  </option>
                ))}
              </select>
            </label>
            <span className={chars > NOTE_MAX_CHARS ? 'purrnest-count purrnest-count-over' : 'purrnest-count muted'}>
              {t('purrnest.notes.count', { count: chars })}
            </span>
            <button type="submit" className="btn purrnest-primary" disabled={busy}>
              {t('purrnest.notes.add')}
            </button>
          </div>
          {noteError && (
            <p className="purrnest-note-error" role="alert">
              {noteError}
            </p>
          )}
        </form>
        {notes && notes.length === 0 && <p className="muted purrnest-empty">{t('purrnest.notes.empty')}</p>}
        <ul className="purrnest-notes" aria-label={t('purrnest.notes.title')}>
          {notes?.map((n) => (
            <li key={n.id} className="purrnest-note">
              <div className="purrnest-note-head">
                {catName(n.cat_id) && <span className="purrnest-chip">{catName(n.cat_id)}</span>}
                <time className="muted" dateTime={n.created_at}>
                  {formatDateTime(n.created_at, 'minute')}
                </time>
                <button
                  type="button"
                  className="btn btn-quiet purrnest-delete"
                  aria-label={t('purrnest.notes.deleteLabel', { content: n.content })}
                  onClick={() => void remove(n.id)}
                >
                  {t('purrnest.notes.delete')}
                </button>
              </div>
              <p className="purrnest-note-content">{n.content}</p>
            </li>
          ))}
        </ul>
      </section>

      <section className="purrnest-card" aria-labelledby="purrnest-diary-title">
        <h2 id="purrnest-diary-title" className="purrnest-card-title">
          {t('purrnest.diary.title')}
        </h2>
        {diary && diary.length === 0 && <p className="muted purrnest-empty">{t('purrnest.diary.empty')}</p>}
        <ol className="purrnest-entries" aria-label={t('purrnest.diary.title')}>
          {diary?.map((d, i) => (
            <li key={`${d.created_at}-${i}`} className="purrnest-entry" data-event={d.event_type}>
              <time className="muted" dateTime={d.created_at}>
                {formatDateTime(d.created_at, 'minute')}
              </time>
              {d.cat_name && <span className="purrnest-chip">{d.cat_name}</span>}
              <span className="purrnest-entry-desc">{diaryLine(d)}</span>
            </li>
          ))}
        </ol>
      </section>
    </div>
  );
}
