// The session's messages, virtualised: only the rows near the viewport are in the page. The list
// follows the end while the user is at the bottom; scrolled up, new content leaves the view where it
// is and a "回到最新" control offers the way down. A message the user sends, a session opened and the
// chat shown again all start at the end.

import { useVirtualizer } from '@tanstack/react-virtual';
import { useEffect, useLayoutEffect, useRef, useState, type MouseEvent } from 'react';
import { useI18n } from '../../lib/i18n';
import { warmMarkdown } from './Markdown';
import { MessageItem, type MessageActions } from './MessageItem';
import { isFinished } from './turn';
import type { ChatMessage } from './turn';

const NEAR_BOTTOM_PX = 80;
const WARM_AHEAD = 12;

export function MessageList({
  sessionId,
  messages,
  omitted,
  counting,
  actions,
  canRetry,
  shown,
  petNames,
  handed,
  onLoadOlder,
  onClick,
}: {
  sessionId: string;
  /** The chat is the view on screen (it stays mounted, hidden, behind the others). */
  shown: boolean;
  petNames: Readonly<Record<string, string>>;
  /** Who each answer read back was handed to, by its key. */
  handed: Readonly<Record<string, string[]>>;
  messages: ChatMessage[];
  omitted: number;
  /** Older messages exist, their number still being counted: the button waits for it. */
  counting: boolean;
  actions: MessageActions;
  /** No turn of the session runs, so a failed one can be sent again. */
  canRetry: boolean;
  onLoadOlder: () => void;
  onClick: (e: MouseEvent) => void;
}) {
  const { t } = useI18n();
  const scroller = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  const v = useVirtualizer({
    count: messages.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 140,
    overscan: 6,
    getItemKey: (i) => messages[i]!.key,
  });

  // Behind the end, with something new below: the control that leads there.
  const [behind, setBehind] = useState(false);
  const toEnd = () => {
    atBottom.current = true;
    setBehind(false);
    if (messages.length > 0) v.scrollToIndex(messages.length - 1, { align: 'end' });
  };

  // A newly opened session, and the chat shown again, start at the end.
  useLayoutEffect(() => {
    if (shown) toEnd();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId, shown]);

  // A message the user sent: the view goes to it, wherever it was.
  let lastUser: string | undefined;
  for (let i = messages.length - 1; i >= 0 && lastUser === undefined; i--) if (messages[i]!.role === 'user') lastUser = messages[i]!.key;
  const seenUser = useRef(lastUser);
  const last = messages.at(-1);
  const tail = last ? `${messages.length}:${last.content.length}:${last.segments.length}:${last.stage}:${last.clarifications.length}` : '';
  useEffect(() => {
    const sent = lastUser !== seenUser.current && (last?.role === 'user' || messages.at(-2)?.key === lastUser);
    seenUser.current = lastUser;
    if (sent) toEnd();
    else if (atBottom.current && messages.length > 0) v.scrollToIndex(messages.length - 1, { align: 'end' });
    else if (messages.length > 0) setBehind(true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tail]);

  // Rows are measured after they paint, so the end moves: stay on it while the user is there.
  const canvas = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = scroller.current;
    const inner = canvas.current;
    if (!el || !inner || typeof ResizeObserver === 'undefined') return;
    let frame = 0;
    const stick = new ResizeObserver(() => {
      // Scrolled in the next frame, so the observation itself never changes the layout.
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        if (atBottom.current) el.scrollTop = el.scrollHeight;
      });
    });
    stick.observe(inner);
    return () => {
      cancelAnimationFrame(frame);
      stick.disconnect();
    };
  }, []);

  // While the browser is idle, the Markdown of the finished messages just outside the mounted rows
  // is rendered into the cache, so a row scrolled in only has to be laid out.
  const items = v.getVirtualItems();
  const first = items[0]?.index ?? 0;
  const end = items.at(-1)?.index ?? -1;
  const copy = t('chat.copyCode');
  useEffect(() => {
    if (typeof requestIdleCallback === 'undefined' || end < 0) return;
    const order: number[] = [];
    for (let d = 1; d <= WARM_AHEAD; d++) order.push(first - d, end + d);
    let next = 0;
    const handle = { id: 0 };
    const work = (deadline: IdleDeadline) => {
      while (next < order.length && deadline.timeRemaining() > 2) {
        const m = messages[order[next++]!];
        if (!m || !isFinished(m)) continue;
        for (const s of m.segments) if (s.kind === 'text') warmMarkdown(s.text, copy);
      }
      if (next < order.length) handle.id = requestIdleCallback(work);
    };
    handle.id = requestIdleCallback(work);
    return () => cancelIdleCallback(handle.id);
  }, [first, end, messages, copy]);

  // 加载更早的消息 pressed: once the older messages are in (the button may go with them), the
  // focus goes to the first of them, where the button stood, not on to the message box below.
  const firstBeforeLoad = useRef<string | null>(null);
  const loadOlder = () => {
    firstBeforeLoad.current = messages[0]?.key ?? null;
    onLoadOlder();
  };
  useLayoutEffect(() => {
    const was = firstBeforeLoad.current;
    if (was === null || !(messages.findIndex((m) => m.key === was) > 0)) return;
    firstBeforeLoad.current = null;
    const focusFirst = (tries: number) => {
      const first = scroller.current?.querySelector<HTMLElement>('.message-row[data-index="0"] .msg');
      if (!first) {
        v.scrollToIndex(0, { align: 'start' });
        if (tries > 0) requestAnimationFrame(() => focusFirst(tries - 1));
        return;
      }
      // Focusable for this once: a message clicked to select its text takes no focus.
      first.tabIndex = -1;
      first.addEventListener('blur', () => first.removeAttribute('tabindex'), { once: true });
      first.focus({ preventScroll: true });
    };
    focusFirst(2);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [messages]);

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight < NEAR_BOTTOM_PX;
    if (atBottom.current) setBehind(false);
  };

  return (
    <div className="message-pane">
    <div className="message-scroller" ref={scroller} onScroll={onScroll} onClick={onClick} data-testid="messages">
      {(omitted > 0 || counting) && (
        <div className="load-older">
          <button type="button" className="btn btn-quiet" onClick={loadOlder}>
            {counting ? t('chat.loadOlderCounting') : t('chat.loadOlder', { n: omitted })}
          </button>
        </div>
      )}
      <div className="message-canvas" ref={canvas} style={{ height: v.getTotalSize() }}>
        {v.getVirtualItems().map((row) => {
          const m = messages[row.index]!;
          return (
            <div key={row.key} data-index={row.index} ref={v.measureElement} className="message-row" style={{ transform: `translateY(${row.start}px)` }}>
              <MessageItem m={m} actions={actions} retryable={canRetry} petNames={petNames} handed={handed[m.key]} />
            </div>
          );
        })}
      </div>
    </div>
      {behind && (
        <button type="button" className="btn to-latest" data-action="to-latest" onClick={toEnd}>
          ↓ {t('chat.toLatest')}
        </button>
      )}
    </div>
  );
}
