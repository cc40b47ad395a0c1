import { useCallback, useEffect, useRef, useState } from 'react';
import { showPart } from '../../../lib/layers';
import { useI18n } from '../../../lib/i18n';
import { listProviders } from '../../../lib/commands/settings';
import type { ProviderSummary } from '../../../lib/types/settings';
import type { SectionProps } from '../sectionProps';
import { RefreshButton } from '../../../components/Buttons';
import { SectionHeader } from '../../../components/Card';
import { InlineError, NoticeLine, useNotice } from '../../../components/Notice';
import { ProviderCard } from '../parts/providersCard';
import { AddProviderForm } from '../parts/providersForm';
import { FreeQuotaCard } from '../parts/freeQuotaCard';
import { ADD_PROVIDER_FOCUS, replaceQuery } from '../../../router';


export default function Section({ title, focus }: SectionProps) {
  const { t } = useI18n();
  const [providers, setProviders] = useState<ProviderSummary[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [adding, setAdding] = useState(focus === ADD_PROVIDER_FOCUS);
  // Asked for again by a later link while the section stays mounted.
  const [seenFocus, setSeenFocus] = useState(focus);
  if (focus !== seenFocus) {
    setSeenFocus(focus);
    if (focus === ADD_PROVIDER_FOCUS) setAdding(true);
  }
  const [notice, showNotice] = useNotice();
  const addButton = useRef<HTMLButtonElement>(null);

  const load = useCallback(async () => {
    const reply = await listProviders();
    if (!reply.ok) {
      setLoadError(reply.error ?? t('providers.loadFailed'));
      return;
    }
    setLoadError(null);
    setProviders(reply.data ?? []);
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  // A provider named by the address (a refused key's link) is scrolled to once it is listed.
  useEffect(() => {
    if (!focus || focus === ADD_PROVIDER_FOCUS || !providers) return;
    const card = [...document.querySelectorAll('[data-provider-id]')].find((e) => e.getAttribute('data-provider-id') === focus);
    showPart(card);
    card?.setAttribute('data-focused', '1');
  }, [focus, providers]);

  const changed = (text?: string) => {
    if (text) showNotice(text);
    void load();
  };

  return (
    <div className="form-page" data-screen="providers">
      <SectionHeader
        title={title}
        intro={t('providers.intro')}
      >
        <NoticeLine notice={notice} />
        <RefreshButton onRefresh={load} />
        {!adding && (
          <button ref={addButton} type="button" className="btn btn-primary" data-action="add-provider" onClick={() => setAdding(true)}>
            {t('providers.add')}
          </button>
        )}
      </SectionHeader>
      <InlineError text={loadError} />
      {adding && (
        <AddProviderForm
          onCancel={() => setAdding(false)}
          returnTo={() => addButton.current}
          onAdded={(id) => {
            setAdding(false);
            changed(t('providers.added'));
            // The new provider's card is where it lands (it offers to be the general model).
            if (id) replaceQuery({ focus: id });
          }}
        />
      )}
      {providers?.length === 0 && !adding && (
        <p className="empty-note">{t('providers.empty')}</p>
      )}
      {providers?.map((p) => <ProviderCard key={p.id} provider={p} onChanged={changed} />)}
      <FreeQuotaCard />
    </div>
  );
}
