// The free model's request quota with the exchange of cat-game points for extra requests, shown
// in the providers section whatever serves the general tier. Where the free route is not what the
// general tier uses (a model of the user's own, none set, or the tiers unreadable), the card says
// so beside the figures: the quota then counts nothing the user's chats use.

import { useCallback, useEffect, useState } from 'react';
import { useI18n } from '../../../lib/i18n';
import { errorText } from '../../../lib/invoke';
import { purrnestExchangeFreeQuota, purrnestGetFreeQuota, purrnestGetProfile } from '../../../lib/commands/purrnest';
import { getActiveConfig } from '../../../lib/commands/settings';
import type { FreeQuotaStatus } from '../../../lib/types/purrnest';
import { FREE_MODEL_ID } from '../../../lib/types/settings';
import { Card } from '../../../components/Card';
import { InlineError, NoticeLine, useNotice } from '../../../components/Notice';
import './data-sections.css';

export function FreeQuotaCard() {
  const { t } = useI18n();
  const [quota, setQuota] = useState<FreeQuotaStatus | null>(null);
  const [points, setPoints] = useState<number | null>(null);
  const [inUse, setInUse] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [notice, showNotice] = useNotice();

  const load = useCallback(async () => {
    // Whether the general tier runs on the free route: only said beside the figures.
    void getActiveConfig()
      .then((tiers) => {
        const general = tiers.data?.general;
        setInUse(Boolean(tiers.ok && general?.is_configured && general.model_id === FREE_MODEL_ID));
      })
      .catch(() => setInUse(false));
    try {
      setQuota(await purrnestGetFreeQuota());
      setError(null);
    } catch (err) {
      setError(errorText(err));
      return;
    }
    // The points are the game's; a game that cannot be read leaves the quota shown.
    purrnestGetProfile()
      .then((p) => setPoints(p.points))
      .catch(() => setPoints(null));
  }, []);
  useEffect(() => void load(), [load]);

  // Nothing shows before the first answer, so the card does not flash empty.
  if (quota === null && error === null) return null;

  const exchange = async () => {
    setBusy(true);
    try {
      const next = await purrnestExchangeFreeQuota();
      setQuota(next);
      setError(null);
      showNotice(t('freeQuota.exchanged', { n: next.extra_requests }));
      const p = await purrnestGetProfile().catch(() => null);
      if (p) setPoints(p.points);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const row = (label: string, used: number, limit: number) => (
    <div className="figure">
      <span className="figure-value">
        {used}/{limit}
      </span>
      <span className="figure-label">{label}</span>
    </div>
  );
  return (
    <Card title={t('freeQuota.title')} id="free-quota">
      {inUse === false && (
        <p className="muted" data-free-route-unused>
          {t('freeQuota.notInUse')}
        </p>
      )}
      {quota && (
        <div className="figure-row">
          {row(t('freeQuota.hourly'), quota.hourly_used, quota.hourly_limit)}
          {row(t('freeQuota.daily'), quota.daily_used, quota.daily_limit)}
          {row(t('freeQuota.weekly'), quota.weekly_used, quota.weekly_limit)}
          <div className="figure">
            <span className="figure-value" data-extra-requests>
              {quota.extra_requests}
            </span>
            <span className="figure-label">{t('freeQuota.extra')}</span>
          </div>
        </div>
      )}
      <div className="clear-row">
        <p className="clear-row-text muted" data-game-points>
          {points !== null ? t('freeQuota.points', { n: points }) : ''}
        </p>
        {quota && (
          <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void exchange()}>
            {t('freeQuota.exchange', { points: quota.points_per_exchange, requests: quota.requests_per_exchange })}
          </button>
        )}
      </div>
      <NoticeLine notice={notice} />
      <InlineError text={error} />
    </Card>
  );
}
