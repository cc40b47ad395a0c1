import { useState } from 'react';
import { invokeEnvelope } from '../../../lib/invoke';
import type { CheckProxyConnectivityRequest, NetworkProxyConfig, ProxyCheckResult, ProxyScope } from '../../../lib/types/settings';
import type { SectionProps } from '../sectionProps';
import { ConfigLoading, SaveBar } from '../parts/configParts';
import { useGlobalConfig } from '../parts/configStore';
import { Card, Field, InlineError, SectionHeader, Switch } from '../parts/formKit';

const SCOPES: readonly { scope: ProxyScope; flag: keyof NetworkProxyConfig; name: string }[] = [
  { scope: 'llm_chat', flag: 'use_for_llm_chat', name: '模型对话' },
  { scope: 'provider_test', flag: 'use_for_provider_test', name: '模型连接测试' },
  { scope: 'tts', flag: 'use_for_tts', name: '语音播报' },
  { scope: 'asr', flag: 'use_for_asr', name: '语音输入' },
  { scope: 'remote_relay', flag: 'use_for_remote_relay', name: '远程对话与技能下载' },
];

// Texts of the proxy check that concern the address field.
const PROXY_URL_ERRORS = ['代理地址', '已启用代理网络'];

function ProxyCheck({ ready }: { ready: () => Promise<boolean> }) {
  const [scope, setScope] = useState<ProxyScope>('llm_chat');
  const [target, setTarget] = useState('');
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<ProxyCheckResult | null>(null);
  const [error, setError] = useState<string | null>(null);

  const run = async () => {
    setRunning(true);
    setResult(null);
    setError(null);
    // The check reads the stored settings, so pending edits are saved first.
    if (!(await ready())) {
      setRunning(false);
      return setError('请先修正代理设置再检查');
    }
    const req: CheckProxyConnectivityRequest = { scope };
    if (target.trim() !== '') req.target_url = target.trim();
    const reply = await invokeEnvelope<ProxyCheckResult>('check_proxy_connectivity_cmd', { req });
    setRunning(false);
    if (!reply.ok || !reply.data) return setError(reply.error ?? '代理连通失败');
    setResult(reply.data);
  };

  return (
    <Card title="连通性自检">
      <div className="form-grid">
        <Field label="检查范围">
          <select className="input" value={scope} onChange={(e) => setScope(e.target.value as ProxyScope)}>
            {SCOPES.map((s) => (
              <option key={s.scope} value={s.scope}>
                {s.name}
              </option>
            ))}
          </select>
        </Field>
        <Field label="目标地址（可选）" hint="留空时自动选择该范围实际访问的地址">
          <input className="input input-mono" value={target} placeholder="https://" onChange={(e) => setTarget(e.target.value)} />
        </Field>
      </div>
      <div className="form-actions">
        <button type="button" className="btn" disabled={running} onClick={() => void run()}>
          {running ? '检查中…' : '开始检查'}
        </button>
      </div>
      <InlineError text={error} />
      {result && (
        <div className="result-box" data-success={result.success} role="status" data-proxy-result>
          <div>{result.message}</div>
          <div className="field-hint mono">
            {result.target_url}
            {result.status_code !== null && ` · HTTP ${result.status_code}`}
            {result.latency_ms !== null && ` · ${result.latency_ms} ms`}
            {result.used_fallback_target && ' · 使用了备用目标'}
          </div>
          {result.error_detail && <div className="mono">{result.error_detail}</div>}
        </div>
      )}
    </Card>
  );
}

export default function Section({ title }: SectionProps) {
  const config = useGlobalConfig();
  const { form, update, saveError } = config;
  const setProxy = (change: Partial<NetworkProxyConfig>) =>
    update((f) => ({ ...f, network_proxy: { ...f.network_proxy, ...change } }));
  const urlError = saveError && PROXY_URL_ERRORS.some((w) => saveError.includes(w)) ? saveError : null;

  return (
    <div className="form-page" data-screen="network">
      <SectionHeader title={title} intro="为访问模型服务、语音服务和远程对话设置出站代理。只支持 http:// 与 https:// 代理。" />
      {form ? (
        <>
          <Card title="代理">
            <Switch
              label="启用代理网络"
              checked={form.network_proxy.enabled}
              onChange={(enabled) => setProxy({ enabled })}
            />
            <div className="form-grid" style={{ marginTop: '0.75rem' }}>
              <Field label="代理地址" hint="例如 http://127.0.0.1:7890" error={urlError}>
                <input
                  className="input input-mono"
                  name="proxy_url"
                  value={form.network_proxy.proxy_url}
                  onChange={(e) => setProxy({ proxy_url: e.target.value })}
                />
              </Field>
              <Field label="不走代理的地址" hint="逗号分隔的主机名、域名后缀、IP 或网段">
                <input
                  className="input input-mono"
                  name="no_proxy"
                  placeholder="localhost,127.0.0.1,.internal"
                  value={form.network_proxy.no_proxy}
                  onChange={(e) => setProxy({ no_proxy: e.target.value })}
                />
              </Field>
            </div>
          </Card>
          <Card title="使用代理的功能">
            <div className="form-grid">
              {SCOPES.map((s) => (
                <Switch
                  key={s.scope}
                  label={s.name}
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
