// The relay overview: every role's bot with its status, start and stop; the platform-wide bots
// with their agent switch; the relay log by page and platform, with clean-up and "allow this
// sender" on ignored messages. Polls every 5 s while a relay runs and the window shows.

import { useCallback, useEffect, useState } from 'react';
import type { SectionProps } from '../sectionProps';
import { useI18n } from '../../../lib/i18n';
import {
  allowRemoteSender,
  cleanupRemoteLogs,
  getPlatformBot,
  listRemoteLogs,
  listRemoteRelayStatuses,
  setPlatformBotAgent,
  startRemoteRelay,
  stopRemoteRelay,
} from '../../../lib/commands/relay';
import type { PlatformBotView, RelayLogItem, RelayPlatform, RemoteRelayInstance } from '../../../lib/types/relay';
import { RELAY_PLATFORMS } from '../../../lib/types/relay';
import { Card, SectionHeader } from '../../../components/Card';
import { Field, Select, Switch, TextInput } from '../../../components/Field';
import { InlineError, NoticeLine, useNotice } from '../../../components/Notice';
import { RelayLogRow, RelayStatusLine, useRelayPolling } from '../parts/relayBits';
import { PageLink } from '../../../components/PageLink';
import { settingsAddress } from '../../../router';

// Where a role's bot is connected: its card in the role settings.
const ROLE_BOT_ADDRESS = settingsAddress('characters', { focus: 'role-bot' });

// The bots that answer for a whole platform: whether each is set up, and its agent switch, which
// asks before it turns on.
function PlatformBots() {
  const { t } = useI18n();
  const [bots, setBots] = useState<Partial<Record<RelayPlatform, PlatformBotView>>>({});
  const [busy, setBusy] = useState(false);
  // A refusal shows in the row of the platform it came from.
  const [error, setError] = useState<{ platform: RelayPlatform; text: string } | null>(null);

  useEffect(() => {
    let live = true;
    for (const p of RELAY_PLATFORMS) {
      void getPlatformBot(p).then((r) => {
        if (!live) return;
        if (r.ok && r.data) setBots((old) => ({ ...old, [p]: r.data! }));
        else if (!r.ok) setError({ platform: p, text: r.error ?? '' });
      });
    }
    return () => {
      live = false;
    };
  }, []);

  const setAgent = async (p: RelayPlatform, on: boolean) => {
    if (on && !window.confirm(t('relay.platformAgentWarning'))) return;
    setBusy(true);
    setError(null);
    const r = await setPlatformBotAgent(p, on);
    setBusy(false);
    if (r.ok && r.data) setBots((old) => ({ ...old, [p]: r.data! }));
    else if (!r.ok) setError({ platform: p, text: r.error ?? '' });
  };

  return (
    <Card title={t('relay.platformBots')} id="relay-platform-bots">
      <p className="muted">{t('relay.platformBotsIntro')}</p>
      <ul className="relay-list">
        {RELAY_PLATFORMS.map((p) => {
          const bot = bots[p];
          return (
            <li key={p} className="relay-item" data-platform-bot={p}>
              <div className="relay-item-head">
                <strong>{t(`relay.platform.${p}`)}</strong>
                <span className="muted">{bot?.configured ? t('relay.configured') : t('relay.notConfigured')}</span>
              </div>
              {bot?.configured ? (
                <Switch
                  label={t('relay.remoteAgent')}
                  checked={bot.remote_agent === true}
                  disabled={busy}
                  onChange={(on) => void setAgent(p, on)}
                />
              ) : (
                <p className="muted relay-where" data-connect-where>
                  {t('relay.connectWhere')}{' '}
                  <PageLink to={ROLE_BOT_ADDRESS}>{t('relay.connectLink')}</PageLink>
                </p>
              )}
              <InlineError text={error?.platform === p ? error.text : null} />
            </li>
          );
        })}
      </ul>
    </Card>
  );
}

export default function Section({ title }: SectionProps) {
  const { t } = useI18n();
  const [instances, setInstances] = useState<RemoteRelayInstance[]>([]);
  const [logs, setLogs] = useState<RelayLogItem[]>([]);
  const [next, setNext] = useState<number | null>(null);
  const [platform, setPlatform] = useState<RelayPlatform | ''>('');
  const [keepDays, setKeepDays] = useState('');
  // A refusal and where it shows: beside the role's start button, or under the log.
  const [error, setErrorAt] = useState<{ text: string; at: string } | null>(null);
  const setError = (text: string | null, at = 'logs') => setErrorAt(text === null ? null : { text, at });
  const errorAt = (at: string) => <InlineError text={error?.at === at ? error.text : null} />;
  const [busy, setBusy] = useState<string | null>(null);
  const [notice, showNotice] = useNotice();

  const loadStatuses = useCallback(async () => {
    const r = await listRemoteRelayStatuses();
    if (r.ok && r.data) setInstances(r.data.instances);
    else if (!r.ok) setError(r.error, 'overview');
  }, []);

  const loadFirstPage = useCallback(async () => {
    const r = await listRemoteLogs(platform ? { platform } : {});
    if (r.ok && r.data) {
      setLogs(r.data.items);
      setNext(r.data.next_cursor);
    } else if (!r.ok) setError(r.error);
  }, [platform]);

  useEffect(() => {
    void loadStatuses();
  }, [loadStatuses]);
  useEffect(() => {
    void loadFirstPage();
  }, [loadFirstPage]);

  useRelayPolling(
    instances.some((i) => i.running),
    () => {
      void loadStatuses();
      void loadFirstPage();
    },
  );

  const more = async () => {
    if (next === null) return;
    const r = await listRemoteLogs({ cursor: next, ...(platform ? { platform } : {}) });
    if (r.ok && r.data) {
      setLogs((old) => [...old, ...r.data!.items]);
      setNext(r.data.next_cursor);
    } else if (!r.ok) setError(r.error);
  };

  const toggle = async (i: RemoteRelayInstance) => {
    setBusy(i.character_id);
    setError(null);
    const r = i.running ? await stopRemoteRelay(i.character_id) : await startRemoteRelay(i.character_id, 'agent');
    setBusy(null);
    if (!r.ok) setError(r.error, `relay:${i.character_id}`);
    await loadStatuses();
    await loadFirstPage();
  };

  const cleanup = async () => {
    const days = keepDays.trim() === '' ? undefined : Math.max(0, Math.floor(Number(keepDays)) || 0);
    const r = await cleanupRemoteLogs(days);
    if (r.ok && r.data) showNotice(t('relay.cleaned', { removed: r.data.removed, remaining: r.data.remaining }));
    else if (!r.ok) setError(r.error);
    await loadFirstPage();
  };

  const allow = async (item: RelayLogItem) => {
    if (!item.sender_id) return;
    const r = await allowRemoteSender(item.relay_key, item.platform ?? '', item.sender_id);
    if (r.ok) showNotice(t('relay.senderAllowed', { id: item.sender_id }));
    else setError(r.error);
  };

  return (
    <div className="form-page" data-screen="remote">
      <SectionHeader title={title} intro={t('relay.intro')} />
      <Card title={t('relay.overview')} id="relay-overview">
        {instances.length === 0 && <p className="muted">{t('relay.none')}</p>}
        {errorAt('overview')}
        <ul className="relay-list">
          {instances.map((i) => (
            <li key={i.character_id} className="relay-item" data-relay={i.character_id}>
              <div className="relay-item-head">
                <strong>{i.character_id}</strong>
                <span className="muted">{i.platform ? t(`relay.platform.${i.platform as RelayPlatform}`) : '—'}</span>
                <button
                  type="button"
                  className="btn btn-small"
                  disabled={busy !== null || (!i.running && !i.configured)}
                  onClick={() => void toggle(i)}
                >
                  {i.running ? t('relay.stop') : t('relay.start')}
                </button>
              </div>
              <RelayStatusLine status={i} />
              {errorAt(`relay:${i.character_id}`)}
            </li>
          ))}
        </ul>
      </Card>
      <PlatformBots />
      <Card
        title={t('relay.logs')}
        id="relay-logs"
        aside={
          <Select name="relay_log_platform" className="relay-log-filter" aria-label={t('relay.botPlatform')} value={platform} onChange={(v) => (setPlatform(v as RelayPlatform | ''), setError(null))}>
            <option value="">{t('relay.allPlatforms')}</option>
            {RELAY_PLATFORMS.map((p) => (
              <option key={p} value={p}>
                {t(`relay.platform.${p}`)}
              </option>
            ))}
          </Select>
        }
      >
        {logs.length === 0 && <p className="muted">{t('relay.logsEmpty')}</p>}
        <ul className="relay-log">
          {logs.map((item, n) => (
            <RelayLogRow key={`${item.timestamp}-${n}`} item={item} onAllow={(it) => void allow(it)} />
          ))}
        </ul>
        {next !== null && (
          <button type="button" className="btn btn-small" onClick={() => void more()}>
            {t('relay.more')}
          </button>
        )}
        {errorAt('logs')}
        <div className="relay-cleanup">
          <Field label={t('relay.keepDays')}>
            <TextInput name="relay_keep_days" value={keepDays} onChange={setKeepDays} inputMode="numeric" />
          </Field>
          <button type="button" className="btn" onClick={() => void cleanup()}>
            {t('relay.cleanup')}
          </button>
        </div>
      </Card>
      <NoticeLine notice={notice} />
    </div>
  );
}
