import { useCallback, useEffect, useState } from 'react';
import { invokeEnvelope } from '../../../lib/invoke';
import type { FavoriteEntry } from '../../../lib/types/session';
import type { SectionProps } from '../sectionProps';
import '../parts/data-sections.css';
import { Card, InlineError, NoticeLine, SectionHeader, useNotice } from '../parts/formKit';

const ROLE_TEXT: Record<string, string> = { user: '我', assistant: '助手', system: '系统' };

export default function Section({ title }: SectionProps) {
  const [items, setItems] = useState<FavoriteEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, showNotice] = useNotice();

  const load = useCallback(async () => {
    const reply = await invokeEnvelope<FavoriteEntry[]>('list_favorites_cmd', { limit: 200 });
    setError(reply.ok ? null : reply.error);
    if (reply.ok) setItems(reply.data ?? []);
  }, []);
  useEffect(() => void load(), [load]);

  const remove = async (id: string) => {
    const reply = await invokeEnvelope<null>('remove_favorite_cmd', { favoriteId: id });
    if (!reply.ok) return setError(reply.error);
    showNotice('已取消收藏');
    await load();
  };

  return (
    <div className="form-page" data-screen="favorites">
      <SectionHeader title={title} intro="在对话里收藏的消息。收藏是一份副本，删除会话后依然保留。">
        <button type="button" className="btn" onClick={() => void load()}>
          刷新
        </button>
      </SectionHeader>
      <NoticeLine notice={notice} />
      <InlineError text={error} />
      <Card title={items ? `共 ${items.length} 条收藏` : '收藏'}>
        {items && items.length === 0 && <p className="empty-note">还没有收藏的消息</p>}
        {items?.map((f) => (
          <article className="favorite-item" key={f.id} data-favorite={f.id}>
            <div className="favorite-meta">
              <span>{ROLE_TEXT[f.message_role] ?? f.message_role}</span>
              <span>{f.created_at} UTC</span>
              <span className="data-path">{f.session_id}</span>
              <button type="button" className="btn btn-small btn-danger" onClick={() => void remove(f.id)}>
                取消收藏
              </button>
            </div>
            <p className="favorite-content">{f.message_content}</p>
            {f.note && <p className="muted">备注：{f.note}</p>}
          </article>
        ))}
      </Card>
    </div>
  );
}
