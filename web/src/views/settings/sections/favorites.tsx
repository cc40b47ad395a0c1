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

export default function Section({ title }: SectionProps) {
  const { t } = useI18n();
  const [items, setItems] = useState<FavoriteEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, showNotice] = useNotice();

  const load = useCallback(async () => {
    const reply = await listFavorites({ limit: 200 });
    setError(reply.ok ? null : reply.error);
    if (reply.ok) setItems(reply.data ?? []);
  }, []);
  useEffect(() => void load(), [load]);

  const remove = async (id: string) => {
    const reply = await removeFavorite(id);
    if (!reply.ok) return setError(reply.error);
    showNotice(t('favorites.removed'));
    await load();
  };

  return (
    <div className="form-page" data-screen="favorites">
      <SectionHeader title={title} intro={t('favorites.intro')}>
        <RefreshButton onRefresh={load} />
      </SectionHeader>
      <NoticeLine notice={notice} />
      <InlineError text={error} />
      <Card title={items ? t('favorites.count', { n: items.length }) : t('favorites.title')}>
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
      </Card>
    </div>
  );
}
