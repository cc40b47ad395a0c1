// A role's own bot: platform, onboarding or the WeChat QR login, working folder, mode, the
// senders it answers, and its relay's status with start and stop. Secrets are write-only: the
// field is always empty and only says whether one is saved. The card's state lives in its store
// (roleBotStore.ts); a refusal shows beside the control that caused it.

import { useEffect, useState } from 'react';
import { useI18n } from '../../../lib/i18n';
import { useStore } from '../../../lib/store';
import type { OtherSenders, RelayPlatform, ToolPolicy } from '../../../lib/types/relay';
import { RELAY_PLATFORMS } from '../../../lib/types/relay';
import { Card } from '../../../components/Card';
import { Field, SecretInput, Select, Switch, TextAreaField, TextField } from '../../../components/Field';
import { InlineError, NoticeLine, useNotice } from '../../../components/Notice';
import { RelayReason, RelayStatusLine, useRelayPolling } from './relayBits';
import { botModeOffer, isBound, RoleBotCard, type BotControl, type BotForm } from './roleBotStore';

export function RoleBot({ roleId }: { roleId: string }) {
  const { t } = useI18n();
  // One card per mount (the parent keys it by role); its calls stop dispatching once unmounted.
  const [card] = useState(() => new RoleBotCard(roleId));
  const { binding, status, form, qr, error, busy } = useStore(card.store);
  const [notice, showNotice] = useNotice();

  useEffect(() => {
    void card.load();
    return () => card.close();
  }, [card]);

  useRelayPolling(status?.running === true, () => void card.refreshStatus());

  const edit = (change: Partial<Omit<BotForm, 'platform'>>) => card.store.dispatch({ kind: 'edit', change });
  const errorAt = (at: BotControl) => <InlineError text={error?.at === at ? error.text : null} />;
  const say = (message: string | null) => message && showNotice(message);

  const setAgent = (on: boolean) => {
    if (on && !window.confirm(t('relay.remoteAgentWarning'))) return;
    void card.setAgent(on);
  };

  const { platform, appId, secret, baseUrl, senders, others, policy, workspace } = form;
  const running = status?.running === true;
  const offer = botModeOffer(binding, status);
  // The platform is chosen once the binding is read: its late answer would undo the choice.
  return (
    <Card title={t('relay.bot')} id="role-bot">
      <div className="relay-bot">
      {status && <RelayStatusLine status={status} reason={offer.blockedBy === null} />}
      <div className="form-grid">
        <Field label={t('relay.botPlatform')}>
          <Select name="bot_platform" value={platform} disabled={running || binding === null} onChange={(v) => card.store.dispatch({ kind: 'platform', platform: v as RelayPlatform | '' })}>
            <option value="">{t('relay.botNone')}</option>
            {RELAY_PLATFORMS.map((p) => (
              <option key={p} value={p}>
                {t(`relay.platform.${p}`)}
              </option>
            ))}
          </Select>
        </Field>
        {(platform === 'feishu' || platform === 'dingtalk') && (
          <>
            <TextField label={t('relay.appId')} name="bot_app_id" value={appId} onChange={(appId) => edit({ appId })} />
            <Field label={t('relay.appSecret')} hint={binding?.has_app_secret ? t('relay.secretSaved') : t('relay.secretMissing')}>
              <SecretInput name="bot_app_secret" value={secret} onChange={(secret) => edit({ secret })} autoComplete="off" />
            </Field>
            <TextField label={t('relay.baseUrl')} name="bot_base_url" value={baseUrl} onChange={(baseUrl) => edit({ baseUrl })} />
          </>
        )}
        {platform === 'wechat' && (
          <>
            <TextField label={t('relay.ilinkBaseUrl')} name="bot_base_url" value={baseUrl} onChange={(baseUrl) => edit({ baseUrl })} />
            <Field label={t('relay.botId')} hint={binding?.has_bot_token ? t('relay.botTokenSaved') : t('relay.botTokenMissing')}>
              <output className="mono" data-bot-id>
                {binding?.platform === 'wechat' && binding.bot_id ? binding.bot_id : '—'}
              </output>
            </Field>
          </>
        )}
      </div>
      <div className="task-actions">
        {(platform === 'feishu' || platform === 'dingtalk') && (
          <button type="button" className="btn" disabled={busy || running || appId.trim() === ''} onClick={() => void card.onboard().then(say)}>
            {t('relay.onboard')}
          </button>
        )}
        {platform === 'wechat' && (
          <button type="button" className="btn" disabled={busy || running} onClick={() => void card.qrStart()}>
            {t('relay.qrLogin')}
          </button>
        )}
      </div>
      {errorAt('connect')}
      {qr && (
        <div className="relay-qr">
          <img src={qr.image} width={220} height={220} alt="QR" />
          <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void card.qrConfirm().then(say)}>
            {t('relay.qrConfirm')}
          </button>
        </div>
      )}
      {platform && (
        <>
          <TextAreaField
            label={t('relay.allowedSenders')}
            hint={t('relay.allowedHint')}
            name="bot_allowed_senders"
            value={senders}
            onChange={(senders) => edit({ senders })}
            wide
          />
          <div className="form-grid">
            <Field label={t('relay.otherSenders')}>
              <Select name="bot_other_senders" value={others} onChange={(v) => edit({ others: v as OtherSenders })}>
                <option value="ignore">{t('relay.others.ignore')}</option>
                <option value="chat">{t('relay.others.chat')}</option>
              </Select>
            </Field>
            {offer.toolPolicy && (
              <Field label={t('relay.toolPolicy')}>
                <Select name="bot_tool_policy" value={policy} onChange={(v) => edit({ policy: v as ToolPolicy })}>
                  <option value="read_only">{t('relay.tools.read_only')}</option>
                  <option value="approve_all">{t('relay.tools.approve_all')}</option>
                </Select>
              </Field>
            )}
          </div>
          <Switch
            label={t('relay.remoteAgent')}
            checked={binding?.remote_agent === true}
            disabled={busy || running || offer.blockedBy !== null}
            onChange={setAgent}
          />
          {offer.blockedBy !== null && (
            <p className="relay-agent-held" data-agent-held>
              <RelayReason reason={offer.blockedBy} />
            </p>
          )}
          {errorAt('agent')}
          <div className="form-grid">
            <TextField
              label={t('relay.workspace')}
              hint={t('relay.workspaceHint', { dir: binding?.workspace_dir ?? '' })}
              name="bot_workspace"
              value={workspace}
              onChange={(workspace) => edit({ workspace })}
            />
          </div>
          <div className="task-actions">
            <button type="button" className="btn btn-primary" disabled={busy || running} onClick={() => void card.save().then((ok) => ok && showNotice(t('relay.saved')))}>
              {t('relay.saveBot')}
            </button>
            <button type="button" className="btn" disabled={busy || running} onClick={() => void card.saveWorkspace()}>
              {t('relay.workspaceSave')}
            </button>
            {running ? (
              <button type="button" className="btn" disabled={busy} onClick={() => void card.startOrStop()}>
                {t('relay.stop')}
              </button>
            ) : (
              <button
                type="button"
                className="btn"
                disabled={busy || binding?.configured !== true}
                onClick={() => void card.startOrStop()}
              >
                {t('relay.start')}
              </button>
            )}
            {isBound(binding) && (
              <button type="button" className="btn btn-danger" data-action="remove-bot" disabled={busy || running} onClick={() => void card.remove()}>
                {t('relay.removeBot')}
              </button>
            )}
          </div>
          {errorAt('save')}
        </>
      )}
      {errorAt('load')}
      <NoticeLine notice={notice} />
      </div>
    </Card>
  );
}
