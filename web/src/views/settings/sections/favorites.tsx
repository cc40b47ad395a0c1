import { useCallback, useEffect, useState } from 'react';
import { useI18n } from '../../../lib/i18n';
import { listFavorites, removeFavorite } from '../../../lib/commands/session';
import type { FavoriteEntry } from '../../../lib/types/session';
import type { SectionProps } from '../sectionProps';
import '../parts/data-sections.css';
import { RefreshButton } from '../../../components/Buttons';
import { Card, SectionHeader } from '../../../components/Card';
import { InlineError, NoticeLine, useNotice } from '../../../components/Notice';

const ROLES = ['user', 'assistant', 'system'] as const;
type KnownRole = (typeof ROLES)[number];
const isKnownRole = (role: string): role is KnownRole => (ROLES as readonly string[]).includes(role);

/** Favourites are read 20 at a time; the next page starts after the ones already shown. */
export const FAVORITES_PAGE = 20;

export default function Section({ title }: SectionProps) {
  const { t } = useI18n();
  const [items, setItems] = useState<FavoriteEntry[] | null>(null);
  // A full page may have more behind it; a short one was the last.
  const [hasMore, setHasMore] = useState(false);
  const [loadingMore, setLoadingMore] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, showNotice] = useNotice();

  const load = useCallback(async () => {
    const reply = await listFavorites({ limit: FAVORITES_PAGE, offset: 0 });
    setError(reply.ok ? null : reply.error);
    if (!reply.ok) return;
    const page = reply.data ?? [];
    setItems(page);
    setHasMore(page.length === FAVORITES_PAGE);
  }, []);
  useEffect(() => void load(), [load]);

  const loadMore = async () => {
    if (!items) return;
    setLoadingMore(true);
    const reply = await listFavorites({ limit: FAVORITES_PAGE, offset: items.length });
    setLoadingMore(false);
    setError(reply.ok ? null : reply.error);
    if (!reply.ok) return;
    const page = reply.data ?? [];
    // A favourite added meanwhile shifts the rows; one already shown is not shown twice.
    setItems((shown) => {
      const known = new Set((shown ?? []).map((f) => f.id));
      return [...(shown ?? []), ...page.filter((f) => !known.has(f.id))];
    });
    setHasMore(page.length === FAVORITES_PAGE);
  };

  const remove = async (id: string) => {
    const reply = await removeFavorite(id);
    if (!reply.ok) return setError(reply.error);
    showNotice(t('favorites.removed'));
    // Taken out in place: reading again would fold the list back to its first page.
    setItems((shown) => shown?.filter((f) => f.id !== id) ?? null);
  };

  const heading = !items
    ? t('favorites.title')
    : hasMore
      ? t('favorites.countSoFar', { n: items.length })
      : t('favorites.count', { n: items.length });

  return (
    <div className="form-page" data-screen="favorites">
      <SectionHeader title={title} intro={t('favorites.intro')}>
        <RefreshButton onRefresh={load} />
      </SectionHeader>
      <NoticeLine notice={notice} />
      <InlineError text={error} />
      <Card title={heading}>
        {items && items.length === 0 && <p className="empty-note">{t('favorites.empty')}</p>}
        {items?.map((f) => (
          <article className="favorite-item" key={f.id} data-favorite={f.id}>
            <div className="favorite-meta">
              <span>{isKnownRole(f.message_role) ? t(`favorites.role.${f.message_role}`) : f.message_role}</span>
              <span>{f.created_at} UTC</span>
              <span className="data-path">{f.session_id}</span>
              <button type="button" className="btn btn-small btn-danger" onClick={() => void remove(f.id)}>
                {t('favorites.remove')}
              </button>
            </div>
            <p className="favorite-content">{f.message_content}</p>
            {f.note && <p className="muted">{t('favorites.note', { note: f.note })}</p>}
          </article>
        ))}
        {hasMore && (
          <div className="form-actions">
            <button type="button" className="btn" data-action="more-favorites" disabled={loadingMore} onClick={() => void loadMore()}>
              {loadingMore ? t('common.loading') : t('favorites.more')}
            </button>
          </div>
        )}
      </Card>
    </div>
  );
}
