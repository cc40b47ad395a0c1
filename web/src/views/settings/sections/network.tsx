import { useState } from 'react';
import { useI18n } from '../../../lib/i18n';
import { checkProxyConnectivity } from '../../../lib/commands/settings';
import type { CheckProxyConnectivityRequest, NetworkProxyConfig, ProxyCheckResult, ProxyScope } from '../../../lib/types/settings';
import type { SectionProps } from '../sectionProps';
import { ConfigLoading, SaveBar } from '../parts/configParts';
import { useGlobalConfig } from '../parts/configStore';
import { Card, SectionHeader, SwitchCard } from '../../../components/Card';
import { Field, Select, Switch, TextField } from '../../../components/Field';
import { InlineError, ResultBox } from '../../../components/Notice';

const SCOPES: readonly { scope: ProxyScope; flag: keyof NetworkProxyConfig }[] = [
  { scope: 'llm_chat', flag: 'use_for_llm_chat' },
  { scope: 'provider_test', flag: 'use_for_provider_test' },
  { scope: 'tts', flag: 'use_for_tts' },
  { scope: 'asr', flag: 'use_for_asr' },
  { scope: 'remote_relay', flag: 'use_for_remote_relay' },
];

// Words in the core's proxy check errors that concern the address field (the core answers in
// Chinese whatever the interface language).
const PROXY_URL_ERRORS = ['代理地址', '已启用代理网络'];

// A refused tunnel, as the HTTP library words it in the check's detail.
const TUNNEL_REFUSED = /CONNECT tunnel failed, response (\d{3})\b/;

/**
 * What a 403 (or 407) of the check means when it may be the proxy's own: the page's line beside
 * the core's row, which words a plain 403 as the target's. Null when the result says nothing of it.
 */
export function proxyRefusalNote(result: ProxyCheckResult): { certain: boolean; status: number } | null {
  const tunnel = TUNNEL_REFUSED.exec(result.error_detail ?? '');
  if (tunnel) {
    const status = Number(tunnel[1]);
    return status === 403 || status === 407 ? { certain: true, status } : null;
  }
  return result.status_code === 403 ? { certain: false, status: 403 } : null;
}

function ProxyCheck({ ready }: { ready: () => Promise<boolean> }) {
  const { t } = useI18n();
  const [scope, setScope] = useState<ProxyScope>('llm_chat');
  const [target, setTarget] = useState('');
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<ProxyCheckResult | null>(null);
  const [error, setError] = useState<string | null>(null);

  const note = result ? proxyRefusalNote(result) : null;

  const run = async () => {
    setRunning(true);
    setResult(null);
    setError(null);
    // The check reads the stored settings, so pending edits are saved first.
    if (!(await ready())) {
      setRunning(false);
      return setError(t('network.fixFirst'));
    }
    const req: CheckProxyConnectivityRequest = { scope };
    if (target.trim() !== '') req.target_url = target.trim();
    const reply = await checkProxyConnectivity(req);
    setRunning(false);
    if (!reply.ok || !reply.data) return setError(reply.error ?? t('network.checkFailed'));
    setResult(reply.data);
  };

  return (
    <Card title={t('network.check')}>
      <div className="form-grid">
        <Field label={t('network.checkScope')}>
          <Select value={scope} onChange={(v) => setScope(v as ProxyScope)}>
            {SCOPES.map((s) => (
              <option key={s.scope} value={s.scope}>
                {t(`network.scope.${s.scope}`)}
              </option>
            ))}
          </Select>
        </Field>
        <TextField label={t('network.target')} hint={t('network.targetHint')} mono value={target} placeholder="https://" onChange={setTarget} />
      </div>
      <div className="form-actions">
        <button type="button" className="btn" disabled={running} onClick={() => void run()}>
          {running ? t('network.checking') : t('network.startCheck')}
        </button>
      </div>
      <InlineError text={error} />
      {result && (
        <ResultBox success={result.success} data-proxy-result>
          <div>{result.message}</div>
          <div className="field-hint mono">
            {result.target_url}
            {result.status_code !== null && ` · HTTP ${result.status_code}`}
            {result.latency_ms !== null && ` · ${result.latency_ms} ms`}
            {result.used_fallback_target && ` · ${t('network.usedFallback')}`}
          </div>
          {result.error_detail && <div className="mono">{result.error_detail}</div>}
        </ResultBox>
      )}
      {note && (
        <p className="field-hint proxy-refusal-note" data-proxy-note={note.certain ? 'proxy' : 'maybe-proxy'}>
          {note.certain ? t('network.proxyRefused', { status: note.status }) : t('network.maybeProxyRefused')}
        </p>
      )}
    </Card>
  );
}

export default function Section({ title }: SectionProps) {
  const { t } = useI18n();
  const config = useGlobalConfig();
  const { form, update, saveError } = config;
  const setProxy = (change: Partial<NetworkProxyConfig>) =>
    update((f) => ({ ...f, network_proxy: { ...f.network_proxy, ...change } }));
  const urlError = saveError && PROXY_URL_ERRORS.some((w) => saveError.includes(w)) ? saveError : null;

  return (
    <div className="form-page" data-screen="network">
      <SectionHeader title={title} intro={t('network.intro')} />
      {form ? (
        <>
          <SwitchCard
            title={t('network.proxy')}
            label={t('network.enable')}
            checked={form.network_proxy.enabled}
            onChange={(enabled) => setProxy({ enabled })}
          >
            <TextField
              label={t('network.url')}
              hint={t('network.urlHint')}
              error={urlError}
              mono
              name="proxy_url"
              value={form.network_proxy.proxy_url}
              onChange={(proxy_url) => setProxy({ proxy_url })}
            />
            <TextField
              label={t('network.noProxy')}
              hint={t('network.noProxyHint')}
              mono
              name="no_proxy"
              placeholder={t('network.noProxyPlaceholder')}
              value={form.network_proxy.no_proxy}
              onChange={(no_proxy) => setProxy({ no_proxy })}
            />
          </SwitchCard>
          <Card title={t('network.uses')}>
            <div className="form-grid">
              {SCOPES.map((s) => (
                <Switch
                  key={s.scope}
                  label={t(`network.scope.${s.scope}`)}
                  checked={form.network_proxy[s.flag] as boolean}
                  onChange={(on) => setProxy({ [s.flag]: on })}
                />
              ))}
            </div>
          </Card>
          <ProxyCheck ready={config.saveNow} />
          <SaveBar config={config} errorShownElsewhere={urlError !== null} />
        </>
      ) : (
        <ConfigLoading config={config} />
      )}
    </div>
  );
}
