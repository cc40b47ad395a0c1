// The messages waiting for the session's running turn: each can be moved, removed, or all cleared.

import { useI18n } from '../../lib/i18n';
import type { ChatStore } from './chatStore';
import type { Queue } from './queue';

export function QueuePanel({ store, sessionId, queue }: { store: ChatStore; sessionId: string; queue: Queue }) {
  const { t } = useI18n();
  if (queue.length === 0) return null;
  return (
    <div className="queue" aria-label={t('queue.title')}>
      <div className="queue-head">
        <span>
          {t('queue.title')} ({queue.length})
        </span>
        <button type="button" className="btn btn-quiet" data-action="queue-clear" onClick={() => store.clearQueue(sessionId)}>
          {t('queue.clear')}
        </button>
      </div>
      <ol className="queue-list">
        {queue.map((q, i) => (
          <li key={q.id} data-queued={q.text}>
            <span className="queue-text">{q.text || t('queue.attachmentsOnly', { n: q.attachments.length })}</span>
            <button type="button" className="btn btn-quiet icon-btn" disabled={i === 0} aria-label={t('queue.up')} onClick={() => store.moveQueued(sessionId, q.id, -1)}>
              ↑
            </button>
            <button
              type="button"
              className="btn btn-quiet icon-btn"
              disabled={i === queue.length - 1}
              aria-label={t('queue.down')}
              onClick={() => store.moveQueued(sessionId, q.id, 1)}
            >
              ↓
            </button>
            <button type="button" className="btn btn-quiet icon-btn" aria-label={t('queue.remove')} onClick={() => store.removeQueued(sessionId, q.id)}>
              ×
            </button>
          </li>
        ))}
      </ol>
    </div>
  );
}
