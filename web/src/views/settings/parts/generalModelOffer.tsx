// On a provider's card while no general model is bound: "设为通用模型" with the provider's first model
// picked, one click from a provider just added to a chat that can send.

import { useEffect, useRef } from 'react';
import { useI18n } from '../../../lib/i18n';
import { focusLost } from '../../../lib/layers';
import { useStore } from '../../../lib/store';
import type { ProviderSummary } from '../../../lib/types/settings';
import { InlineError } from '../../../components/Notice';
import { Select } from '../../../components/Field';
import { navigate, settingsQuery, useAddress } from '../../../router';
import { backToChatAddress, bindGeneralModel, generalModel, offeredModel, refreshGeneralModel } from '../../../lib/generalModel';
import './generalModelOffer.css';

export function GeneralModelOffer({ provider }: { provider: ProviderSummary }) {
  const { t } = useI18n();
  const { bound, pointed, offers } = useStore(generalModel);
  const offer = offers[provider.id];
  const button = useRef<HTMLButtonElement>(null);
  const model = offeredModel(provider, offer);

  useEffect(() => {
    void refreshGeneralModel();
  }, []);

  // Landed on or pointed at (after 添加, from the chat's banner, "← 返回对话"): the card named by the
  // address comes into view with the button focused, again at every pointing.
  const show = bound === false && model !== null;
  const named = settingsQuery(useAddress().search).focus === provider.id;
  useEffect(() => {
    if (!show || !named) return;
    button.current?.closest<HTMLElement>('[data-provider-id]')?.scrollIntoView({ block: 'start' });
    button.current?.focus({ preventScroll: true });
  }, [show, named, pointed]);

  // Bound from here: the button went away with its offer, so the way back to the chat takes the
  // focus, which would otherwise fall to nowhere.
  const done = bound === true && !!offer && offer.busy === false && !offer.error;
  const back = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (done && focusLost()) back.current?.focus();
  }, [done]);
  if (done) {
    return (
      <p className="general-offer-done" role="status" data-general-offer="done">
        {t('chat.setGeneralDone')}{' '}
        <button ref={back} type="button" className="btn btn-quiet" data-action="back-to-chat" onClick={() => void backToChatAddress().then((to) => navigate(to))}>
          {t('settings.backToChat')}
        </button>
      </p>
    );
  }
  if (!show) return null;
  return (
    <div className="general-offer" data-general-offer={provider.id}>
      <p className="field-hint">{t('chat.setGeneralHint')}</p>
      <div className="row-inline">
        {provider.models.length > 1 && (
          <Select
            aria-label={t('chat.setGeneralModel')}
            value={model ?? ''}
            onChange={(id) => generalModel.dispatch({ kind: 'offer', providerId: provider.id, change: { model: id } })}
          >
            {provider.models.map((m) => (
              <option key={m.id} value={m.id}>
                {m.id}
              </option>
            ))}
          </Select>
        )}
        <button
          ref={button}
          type="button"
          className="btn btn-primary"
          data-action="set-general"
          disabled={offer?.busy}
          onClick={() => void bindGeneralModel(provider)}
        >
          {provider.models.length > 1 ? t('chat.setGeneral') : `${t('chat.setGeneral')} · ${model}`}
        </button>
      </div>
      <InlineError text={offer?.error ?? null} />
    </div>
  );
}
