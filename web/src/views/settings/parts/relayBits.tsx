// Pieces the relay overview and each role's bot share: polling while a relay runs and the window
// shows, a status line, and one relay log row.

import { useEffect, useRef } from 'react';
import { formatDateTime, useI18n, type MessageKey } from '../../../lib/i18n';
import { PageLink } from '../../../components/PageLink';
import { settingsAddress } from '../../../router';
import type { RelayLogItem, RemoteRelayStatus } from '../../../lib/types/relay';
import './relay.css';

export const RELAY_POLL_MS = 5000;

/** Calls poll every 5 s while active and the page is visible. */
export function useRelayPolling(active: boolean, poll: () => void) {
  const latest = useRef(poll);
  latest.current = poll;
  useEffect(() => {
    if (!active) return;
    const id = window.setInterval(() => {
      if (document.visibilityState === 'visible') latest.current();
    }, RELAY_POLL_MS);
    return () => window.clearInterval(id);
  }, [active]);
}

// The core's reasons for answering in conversation mode, in the page's own words.
const REASONS: [RegExp, MessageKey][] = [
  [/审批策略不是 auto_all/, 'relay.reason.approval'],
  [/OpenAI Response 协议/, 'relay.reason.responses'],
  [/未开启远程 agent 模式/, 'relay.reason.optIn'],
];

export function relayReasonKey(reason: string): MessageKey | null {
  return REASONS.find(([re]) => re.test(reason))?.[1] ?? null;
}

export function RelayReason({ reason }: { reason: string }) {
  const { t } = useI18n();
  const key = relayReasonKey(reason);
  if (!key) return <span className="muted relay-reason">{t('relay.modeReason', { text: reason })}</span>;
  return (
    <span className="muted relay-reason" data-reason={key}>
      {t(key)}
      {key === 'relay.reason.approval' && (
        <>
          {' '}
          <PageLink to={settingsAddress('config', { sub: 'approval' })}>{t('relay.reason.approvalLink')}</PageLink>
        </>
      )}
    </span>
  );
}

/** The relay's state; the reason for its mode is left out where the card shows it elsewhere. */
export function RelayStatusLine({ status, reason = true }: { status: RemoteRelayStatus; reason?: boolean }) {
  const { t } = useI18n();
  const mode = status.relay_mode === 'agent' || status.relay_mode === 'chat' ? t(`relay.mode.${status.relay_mode}`) : status.relay_mode;
  return (
    <div className="relay-status" data-relay-running={status.running ? 'true' : 'false'}>
      <span className={`relay-badge${status.running ? ' relay-badge-on' : ''}`}>
        {status.running ? (status.connected ? t('relay.connected') : t('relay.running')) : t('relay.stopped')}
      </span>
      <span className="muted" data-mode={status.relay_mode}>{mode}</span>
      <span className="muted">{t('relay.processed', { n: status.processed_messages })}</span>
      <span className="muted">{t('relay.ignored', { n: status.ignored_messages })}</span>
      {reason && status.relay_mode_reason && <RelayReason reason={status.relay_mode_reason} />}
      {status.last_error && <span className="relay-error">{t('relay.lastError', { text: status.last_error })}</span>}
    </div>
  );
}

export function RelayLogRow({ item, onAllow }: { item: RelayLogItem; onAllow?: (item: RelayLogItem) => void }) {
  const { t } = useI18n();
  return (
    <li className="relay-log-row" data-status={item.status}>
      <time className="muted" dateTime={item.timestamp}>{formatDateTime(item.timestamp)}</time>
      <span className="relay-log-platform">{item.platform ?? 'unknown'}</span>
      <span className="relay-log-status">{item.status}</span>
      <span className="relay-log-preview">{item.preview}</span>
      {item.status === 'ignored' && item.sender_id && onAllow && (
        <button type="button" className="btn btn-small" onClick={() => onAllow(item)}>
          {t('relay.allowSender')}
        </button>
      )}
    </li>
  );
}
