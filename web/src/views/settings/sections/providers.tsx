import { useCallback, useEffect, useState } from 'react';
import { invokeEnvelope } from '../../../lib/invoke';
import type { ProviderSummary } from '../../../lib/types/settings';
import type { SectionProps } from '../sectionProps';
import { InlineError, NoticeLine, SectionHeader, useNotice } from '../parts/formKit';
import { ProviderCard } from '../parts/providersCard';
import { AddProviderForm } from '../parts/providersForm';

export default function Section({ title }: SectionProps) {
  const [providers, setProviders] = useState<ProviderSummary[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [notice, showNotice] = useNotice();

  const load = useCallback(async () => {
    const reply = await invokeEnvelope<ProviderSummary[]>('list_providers');
    if (!reply.ok) {
      setLoadError(reply.error ?? '加载供应商列表失败');
      return;
    }
    setLoadError(null);
    setProviders(reply.data ?? []);
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const changed = (text?: string) => {
    if (text) showNotice(text);
    void load();
  };

  return (
    <div className="form-page" data-screen="providers">
      <SectionHeader
        title={title}
        intro="在这里登记模型服务商、它们的接口地址和模型。API Key 只写不读：保存后加密存放，页面不会再显示。"
      >
        <NoticeLine notice={notice} />
        <button type="button" className="btn" onClick={() => void load()}>
          刷新
        </button>
        {!adding && (
          <button type="button" className="btn btn-primary" onClick={() => setAdding(true)}>
            + 添加服务商
          </button>
        )}
      </SectionHeader>
      <InlineError text={loadError} />
      {adding && (
        <AddProviderForm
          onCancel={() => setAdding(false)}
          onAdded={() => {
            setAdding(false);
            changed('服务商已添加');
          }}
        />
      )}
      {providers?.length === 0 && !adding && (
        <p className="empty-note">还没有模型服务商。点击“添加服务商”，可从常用厂商预设开始。</p>
      )}
      {providers?.map((p) => <ProviderCard key={p.id} provider={p} onChanged={changed} />)}
    </div>
  );
}
