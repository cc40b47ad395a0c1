// A role's own bot: platform, onboarding or the WeChat QR login, working folder, mode, the
// senders it answers, and its relay's status with start and stop. Secrets are write-only: the
// field is always empty and only says whether one is saved.

import { useCallback, useEffect, useState } from 'react';
import QRCode from 'qrcode';
import { useI18n } from '../../../lib/i18n';
import {
  getRemoteBinding,
  getRemoteRelayStatus,
  onboardRemoteForCharacter,
  removeRemoteBinding,
  saveRemoteBinding,
  setRemoteWorkspaceDir,
  startRemoteRelay,
  stopRemoteRelay,
  wechatConfirmLoginForCharacter,
  wechatQrcodeForCharacter,
} from '../../../lib/commands/relay';
import type { OtherSenders, RelayPlatform, RemoteBindingView, RemoteRelayStatus, ToolPolicy } from '../../../lib/types/relay';
import { RELAY_PLATFORMS } from '../../../lib/types/relay';
import { Card } from '../../../components/Card';
import { Field, SecretInput, Select, Switch, TextAreaField, TextField } from '../../../components/Field';
import { InlineError, NoticeLine, useNotice } from '../../../components/Notice';
import { RelayStatusLine, useRelayPolling } from './relayBits';

const DEFAULT_URLS: Record<RelayPlatform, string> = {
  feishu: 'https://open.feishu.cn',
  dingtalk: 'https://api.dingtalk.com',
  wechat: 'https://ilinkai.weixin.qq.com',
};

export function RoleBot({ roleId }: { roleId: string }) {
  const { t } = useI18n();
  const [binding, setBinding] = useState<RemoteBindingView | null>(null);
  const [status, setStatus] = useState<RemoteRelayStatus | null>(null);
  const [platform, setPlatform] = useState<RelayPlatform | ''>('');
  const [appId, setAppId] = useState('');
  const [secret, setSecret] = useState('');
  const [baseUrl, setBaseUrl] = useState('');
  const [senders, setSenders] = useState('');
  const [others, setOthers] = useState<OtherSenders>('ignore');
  const [policy, setPolicy] = useState<ToolPolicy>('read_only');
  const [workspace, setWorkspace] = useState('');
  const [qr, setQr] = useState<{ image: string; ticket: string; baseUrl: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [notice, showNotice] = useNotice();

  const fill = useCallback((b: RemoteBindingView) => {
    setBinding(b);
    const p = (RELAY_PLATFORMS as readonly string[]).includes(b.platform) ? (b.platform as RelayPlatform) : '';
    setPlatform(p);
    setAppId(b.app_id);
    setSecret('');
    setBaseUrl(p === 'wechat' ? b.wechat_base_url : b.open_base_url || (p ? DEFAULT_URLS[p] : ''));
    setSenders(b.allowed_senders.join('\n'));
    setOthers(b.other_senders);
    setPolicy(b.tool_policy);
    setWorkspace(b.custom_workspace_dir ?? '');
  }, []);

  // Another platform brings its own address: the binding's when it is bound to it, else the default.
  const choosePlatform = (p: RelayPlatform | '') => {
    setPlatform(p);
    setQr(null);
    if (p === 'wechat') setBaseUrl(binding?.wechat_base_url || DEFAULT_URLS.wechat);
    else setBaseUrl(p ? (binding?.platform === p && binding.open_base_url) || DEFAULT_URLS[p] : '');
  };

  const refreshStatus = useCallback(async () => {
    const s = await getRemoteRelayStatus(roleId);
    if (s.ok && s.data) setStatus(s.data);
  }, [roleId]);

  useEffect(() => {
    let live = true;
    void getRemoteBinding(roleId).then((r) => {
      if (!live) return;
      if (r.ok && r.data) fill(r.data);
      else setError(r.error);
    });
    void refreshStatus();
    return () => {
      live = false;
    };
  }, [roleId, fill, refreshStatus]);

  useRelayPolling(status?.running === true, () => void refreshStatus());

  const run = async <T,>(work: Promise<{ ok: boolean; data: T | null; error: string | null }>, done?: (d: T) => void) => {
    setBusy(true);
    setError(null);
    const r = await work;
    setBusy(false);
    if (!r.ok || r.data === null) {
      if (!r.ok) setError(r.error);
      else if (done) done(r.data as T);
      return r.ok;
    }
    if (done) done(r.data);
    return true;
  };

  const senderList = () => senders.split('\n').map((s) => s.trim()).filter((s) => s !== '');

  const saveSettings = () =>
    run(
      saveRemoteBinding({
        character_id: roleId,
        platform,
        allowed_senders: senderList(),
        other_senders: others,
        tool_policy: policy,
        ...(platform ? { open_base_url: baseUrl.trim() || undefined } : {}),
      }),
      (b) => {
        fill(b);
        showNotice(t('relay.saved'));
      },
    );

  const setAgent = (on: boolean) => {
    if (on && !window.confirm(t('relay.remoteAgentWarning'))) return;
    void run(saveRemoteBinding({ character_id: roleId, platform, remote_agent: on }), fill);
  };

  const onboard = () => {
    if (platform !== 'feishu' && platform !== 'dingtalk') return;
    void run(
      onboardRemoteForCharacter({
        character_id: roleId,
        platform,
        app_id: appId.trim(),
        ...(secret.trim() ? { app_secret: secret } : {}),
        ...(baseUrl.trim() ? { open_base_url: baseUrl.trim() } : {}),
        relay_mode: 'agent',
      }),
      (res) => {
        showNotice(res.message);
        void getRemoteBinding(roleId).then((r) => r.ok && r.data && fill(r.data));
      },
    );
  };

  // The code is asked from the address in the field (the binding's, unless edited); the confirm
  // goes to the address the code came from.
  const qrStart = () =>
    run(wechatQrcodeForCharacter(roleId, baseUrl.trim()), (res) => {
      void QRCode.toDataURL(res.qrcode_url, { width: 220, margin: 1 }).then((image) =>
        setQr({ image, ticket: res.qrcode_ticket, baseUrl: res.base_url }),
      );
    });

  const qrConfirm = () =>
    qr &&
    run(wechatConfirmLoginForCharacter(roleId, qr.ticket, qr.baseUrl), (res) => {
      setQr(null);
      showNotice(res.message);
      void getRemoteBinding(roleId).then((r) => r.ok && r.data && fill(r.data));
    });

  const running = status?.running === true;
  // The platform is chosen once the binding is read: its late answer would undo the choice.
  return (
    <Card title={t('relay.bot')} id="role-bot">
      <div className="relay-bot">
      {status && <RelayStatusLine status={status} />}
      <div className="form-grid">
        <Field label={t('relay.botPlatform')}>
          <Select name="bot_platform" value={platform} disabled={running || binding === null} onChange={(v) => choosePlatform(v as RelayPlatform | '')}>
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
            <TextField label={t('relay.appId')} name="bot_app_id" value={appId} onChange={setAppId} />
            <Field label={t('relay.appSecret')} hint={binding?.has_app_secret ? t('relay.secretSaved') : t('relay.secretMissing')}>
              <SecretInput name="bot_app_secret" value={secret} onChange={setSecret} autoComplete="off" />
            </Field>
            <TextField label={t('relay.baseUrl')} name="bot_base_url" value={baseUrl} onChange={setBaseUrl} />
          </>
        )}
        {platform === 'wechat' && (
          <>
            <TextField label={t('relay.ilinkBaseUrl')} name="bot_base_url" value={baseUrl} onChange={setBaseUrl} />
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
          <button type="button" className="btn" disabled={busy || running || appId.trim() === ''} onClick={onboard}>
            {t('relay.onboard')}
          </button>
        )}
        {platform === 'wechat' && (
          <button type="button" className="btn" disabled={busy || running} onClick={() => void qrStart()}>
            {t('relay.qrLogin')}
          </button>
        )}
      </div>
      {qr && (
        <div className="relay-qr">
          <img src={qr.image} width={220} height={220} alt="QR" />
          <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void qrConfirm()}>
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
            onChange={setSenders}
            wide
          />
          <div className="form-grid">
            <Field label={t('relay.otherSenders')}>
              <Select name="bot_other_senders" value={others} onChange={(v) => setOthers(v as OtherSenders)}>
                <option value="ignore">{t('relay.others.ignore')}</option>
                <option value="chat">{t('relay.others.chat')}</option>
              </Select>
            </Field>
            <Field label={t('relay.toolPolicy')}>
              <Select name="bot_tool_policy" value={policy} onChange={(v) => setPolicy(v as ToolPolicy)}>
                <option value="read_only">{t('relay.tools.read_only')}</option>
                <option value="approve_all">{t('relay.tools.approve_all')}</option>
              </Select>
            </Field>
          </div>
          <Switch label={t('relay.remoteAgent')} checked={binding?.remote_agent === true} disabled={busy || running} onChange={setAgent} />
          <div className="form-grid">
            <TextField
              label={t('relay.workspace')}
              hint={t('relay.workspaceHint', { dir: binding?.workspace_dir ?? '' })}
              name="bot_workspace"
              value={workspace}
              onChange={setWorkspace}
            />
          </div>
          <div className="task-actions">
            <button type="button" className="btn btn-primary" disabled={busy || running} onClick={() => void saveSettings()}>
              {t('relay.saveBot')}
            </button>
            <button type="button" className="btn" disabled={busy || running} onClick={() => void run(setRemoteWorkspaceDir(roleId, workspace.trim()), fill)}>
              {t('relay.workspaceSave')}
            </button>
            {running ? (
              <button type="button" className="btn" disabled={busy} onClick={() => void run(stopRemoteRelay(roleId), setStatus)}>
                {t('relay.stop')}
              </button>
            ) : (
              <button
                type="button"
                className="btn"
                disabled={busy || binding?.configured !== true}
                onClick={() => void run(startRemoteRelay(roleId, 'agent'), setStatus)}
              >
                {t('relay.start')}
              </button>
            )}
            <button
              type="button"
              className="btn btn-danger"
              disabled={busy || running}
              onClick={() =>
                void run(removeRemoteBinding(roleId), () => {
                  void getRemoteBinding(roleId).then((r) => r.ok && r.data && fill(r.data));
                })
              }
            >
              {t('relay.removeBot')}
            </button>
          </div>
        </>
      )}
      <InlineError text={error} />
      <NoticeLine notice={notice} />
      </div>
    </Card>
  );
}
