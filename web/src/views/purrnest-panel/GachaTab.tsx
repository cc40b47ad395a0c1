import { useI18n } from '../../lib/i18n';
import {
  purrnestGachaRoll,
  purrnestGachaRollMulti,
  purrnestGetInventory,
  purrnestGetSeasonalBanners,
  purrnestSeasonalGachaRoll,
} from '../../lib/commands/purrnest';
import { LoadError, RarityBadge } from './bits';
import { usePanel, useTabData } from './panelContext';
import { createGachaStore, useOwnStore } from './tabStores';

// What a draw costs, as the core charges it (a ticket from the bag replaces a single draw's points).
const SINGLE = 30;
const MULTI = 270;
const SEASONAL = 50;

export function GachaTab() {
  const { t } = useI18n();
  const { act, report } = usePanel();
  const banners = useTabData('gacha:banners', purrnestGetSeasonalBanners);
  const inventory = useTabData('shop:inventory', purrnestGetInventory);
  const [results, dispatch] = useOwnStore(createGachaStore);
  const setResults = (rewards: typeof results) => dispatch({ kind: 'drawn', rewards });
  const tickets = inventory.data?.find((i) => i.item_id === 'gacha_ticket')?.quantity ?? 0;
  const drop = ['shop:', 'collection:', 'cats:', 'gacha:banners'];

  const single = async () => {
    const r = await act(() => purrnestGachaRoll(), { drop });
    if (!r) return;
    setResults([r]);
    report('gacha_1');
  };
  const multi = async () => {
    const r = await act(() => purrnestGachaRollMulti(), { drop });
    if (r) setResults(r.results);
  };
  const seasonal = async () => {
    const r = await act(() => purrnestSeasonalGachaRoll(), { drop });
    if (r) setResults([r]);
  };

  return (
    <div className="purrnest-gacha">
      <section className="purrnest-card purrnest-gacha-machine" aria-labelledby="purrnest-gacha-title">
        <div className="purrnest-gacha-art" aria-hidden="true">
          🎰
        </div>
        <h2 id="purrnest-gacha-title" className="purrnest-card-title">
          {t('purrnest.gacha.title')}
        </h2>
        <p className="muted">{t('purrnest.gacha.hint')}</p>
        {tickets > 0 && <p className="purrnest-tag">{t('purrnest.gacha.tickets', { n: tickets })}</p>}
        <div className="purrnest-row purrnest-gacha-buttons">
          <button type="button" className="btn purrnest-primary purrnest-big" onClick={() => void single()}>
            {t('purrnest.gacha.single', { cost: SINGLE })}
          </button>
          <button type="button" className="btn purrnest-primary purrnest-big" onClick={() => void multi()}>
            {t('purrnest.gacha.multi', { cost: MULTI })}
          </button>
        </div>
      </section>

      {results.length > 0 && (
        <section className="purrnest-card" aria-labelledby="purrnest-results-title">
          <h2 id="purrnest-results-title" className="purrnest-card-title">
            ✨ {t('purrnest.gacha.results')}
          </h2>
          <ul className="purrnest-results" aria-label={t('purrnest.gacha.results')}>
            {results.map((r, i) => (
              <li key={i} className="purrnest-result" data-kind={r.reward_type} data-rarity={r.cat?.rarity}>
                {r.reward_type === 'cat' && r.cat ? (
                  <>
                    <span className="purrnest-result-icon" aria-hidden="true">
                      🐱
                    </span>
                    <strong>{r.cat.name}</strong>
                    <RarityBadge rarity={r.cat.rarity} />
                    {r.is_new_species && <span className="purrnest-tag purrnest-tag-new">{t('purrnest.gacha.new')}</span>}
                  </>
                ) : r.reward_type === 'item' ? (
                  <>
                    <span className="purrnest-result-icon" aria-hidden="true">
                      🎁
                    </span>
                    <strong>
                      {r.item_name} ×{r.item_quantity}
                    </strong>
                  </>
                ) : (
                  <>
                    <span className="purrnest-result-icon" aria-hidden="true">
                      💰
                    </span>
                    <strong>{t('purrnest.gacha.points', { n: r.points_amount })}</strong>
                  </>
                )}
              </li>
            ))}
          </ul>
        </section>
      )}

      <section className="purrnest-card" aria-labelledby="purrnest-banners-title">
        <h2 id="purrnest-banners-title" className="purrnest-card-title">
          🌸 {t('purrnest.gacha.seasonal')}
        </h2>
        {banners.error ? (
          <LoadError text={banners.error} onRetry={() => void banners.refresh()} />
        ) : (banners.data ?? []).length === 0 ? (
          <p className="muted">{t('purrnest.gacha.noBanner')}</p>
        ) : (
          <>
            <ul className="purrnest-task-list">
              {(banners.data ?? []).map((b) => (
                <li key={b.species_id} className="purrnest-task">
                  <div className="purrnest-task-text">
                    <strong>
                      {b.species_name} <RarityBadge rarity={b.rarity} />
                      {b.owned && <span className="purrnest-tag">{t('purrnest.collection.owned')}</span>}
                    </strong>
                    <span className="muted">
                      {b.banner_name} · {b.description}
                    </span>
                  </div>
                </li>
              ))}
            </ul>
            <button type="button" className="btn purrnest-primary purrnest-seasonal-roll" onClick={() => void seasonal()}>
              {t('purrnest.gacha.seasonalRoll', { cost: SEASONAL })}
            </button>
          </>
        )}
      </section>
    </div>
  );
}
