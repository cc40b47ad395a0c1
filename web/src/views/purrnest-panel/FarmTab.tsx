import { useEffect } from 'react';
import { useI18n } from '../../lib/i18n';
import {
  purrnestFarmAssignCat,
  purrnestFarmGetInventory,
  purrnestFarmGetState,
  purrnestFarmHarvest,
  purrnestFarmHarvestAll,
  purrnestFarmPlant,
  purrnestFarmRemove,
  purrnestFarmUnassignCat,
  purrnestFarmUnlockPlot,
  purrnestFarmUpgradeBuilding,
  purrnestFarmUseProduct,
  purrnestFarmWater,
  purrnestFarmWaterAll,
} from '../../lib/commands/purrnest';
import type { FarmPlotView, ItemGained, PurrnestFarmState } from '../../lib/types/purrnest';
import { LoadError } from './bits';
import { usePanel, useTabData } from './panelContext';
import { createPicksStore, useOwnStore } from './tabStores';

/** The farm's state is fetched again this often while the tab is shown. */
export const FARM_REFRESH_MS = 30_000;

const STAGE_ICONS = ['🌰', '🌱', '🌿', '🌾'];

export function FarmTab() {
  const { t } = useI18n();
  const { act, cats, tellWindows } = usePanel();
  const state = useTabData('farm:state', purrnestFarmGetState);
  const stock = useTabData('farm:inventory', purrnestFarmGetInventory);
  const [picks, dispatch] = useOwnStore(createPicksStore);
  const feedCat = picks.feedCat ?? '';

  const { refresh } = state;
  useEffect(() => {
    const timer = setInterval(() => void refresh(), FARM_REFRESH_MS);
    return () => clearInterval(timer);
  }, [refresh]);

  const gained = (items: ItemGained[]) => items.map((i) => `${i.item_name}×${i.quantity}`).join('、');
  const living = cats.filter((c) => !c.is_dead);

  if (state.error) return <LoadError text={state.error} onRetry={() => void state.refresh()} />;
  const farm: PurrnestFarmState | null = state.data;
  if (!farm) return <p className="muted">{t('common.loading')}</p>;
  const drop = ['farm:'];

  return (
    <div className="purrnest-farm">
      <section className="purrnest-card" aria-labelledby="purrnest-farm-title">
        <div className="purrnest-farm-head">
          <h2 id="purrnest-farm-title" className="purrnest-card-title">
            🌻 {t('purrnest.farm.title')} <span className="purrnest-tag">{farm.season_label}</span>
          </h2>
          <span className="muted">{t('purrnest.farm.storage', { used: farm.storage_used, capacity: farm.storage_capacity })}</span>
          <button type="button" className="btn" onClick={() => void act(() => purrnestFarmWaterAll(), { done: t('purrnest.farm.wateredAll'), drop })}>
            💧 {t('purrnest.farm.waterAll')}
          </button>
          <button
            type="button"
            className="btn purrnest-primary"
            onClick={() =>
              void act(() => purrnestFarmHarvestAll(), {
                done: (r) => t('purrnest.farm.harvestedAll', { n: r.plots_harvested, points: r.total_points }),
                drop,
              })
            }
          >
            🧺 {t('purrnest.farm.harvestAll')}
          </button>
        </div>
        <ul className="purrnest-plots" aria-label={t('purrnest.farm.plots')}>
          {farm.plots.map((plot) => (
            <Plot key={plot.plot_id} plot={plot} farm={farm} gained={gained} />
          ))}
        </ul>
      </section>

      <section className="purrnest-card" aria-labelledby="purrnest-buildings-title">
        <h2 id="purrnest-buildings-title" className="purrnest-card-title">
          🏠 {t('purrnest.farm.buildings')}
        </h2>
        <ul className="purrnest-task-list">
          {farm.buildings.map((b) => (
            <li key={b.id} className="purrnest-task">
              <div className="purrnest-task-text">
                <strong>
                  {b.name} <span className="purrnest-tag">Lv.{b.level}/{b.max_level}</span>
                </strong>
                <span className="muted">{b.description}</span>
              </div>
              <button
                type="button"
                className="btn purrnest-claim"
                disabled={b.level >= b.max_level}
                aria-label={t('purrnest.farm.upgradeLabel', { name: b.name, cost: b.upgrade_cost })}
                onClick={() =>
                  void act(() => purrnestFarmUpgradeBuilding({ building_id: b.id }), {
                    done: (v) => t('purrnest.farm.upgraded', { name: v.name, level: v.level }),
                    drop,
                  })
                }
              >
                {b.level >= b.max_level ? t('purrnest.farm.maxLevel') : `⬆ ${b.upgrade_cost}`}
              </button>
            </li>
          ))}
        </ul>
      </section>

      <section className="purrnest-card" aria-labelledby="purrnest-barn-title">
        <h2 id="purrnest-barn-title" className="purrnest-card-title">
          🧺 {t('purrnest.farm.barn')}
        </h2>
        {stock.error && <p className="purrnest-error" role="alert">{stock.error}</p>}
        {(stock.data ?? []).length === 0 ? (
          <p className="muted">{t('purrnest.farm.barnEmpty')}</p>
        ) : (
          <>
            <select className="purrnest-input" value={feedCat} aria-label={t('purrnest.farm.feedWho')} onChange={(e) => dispatch({ kind: 'pick', field: 'feedCat', id: e.target.value })}>
              <option value="">{t('purrnest.farm.feedWho')}</option>
              {living.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.name}
                </option>
              ))}
            </select>
            <ul className="purrnest-task-list" aria-label={t('purrnest.farm.barn')}>
              {(stock.data ?? []).map((p) => (
                <li key={p.item_id} className="purrnest-task">
                  <div className="purrnest-task-text">
                    <strong>
                      {p.name} ×{p.quantity}
                    </strong>
                    <span className="muted">{p.description}</span>
                  </div>
                  <button
                    type="button"
                    className="btn"
                    disabled={feedCat === '' || p.quantity <= 0}
                    onClick={async () => {
                      const cat = await act(() => purrnestFarmUseProduct({ item_id: p.item_id, cat_id: feedCat }), {
                        done: t('purrnest.farm.fed', { item: p.name }),
                        drop,
                      });
                      if (cat) tellWindows('cat-fed', cat);
                    }}
                  >
                    🍽️ {t('purrnest.farm.feed')}
                  </button>
                </li>
              ))}
            </ul>
          </>
        )}
      </section>
    </div>
  );
}

function Plot({ plot, farm, gained }: { plot: FarmPlotView; farm: PurrnestFarmState; gained: (i: ItemGained[]) => string }) {
  const { t } = useI18n();
  const { act, cats } = usePanel();
  const [picks, dispatch] = useOwnStore(createPicksStore);
  const crop = picks.crop ?? '';
  const helper = picks.helper ?? '';
  const drop = ['farm:'];
  const input = { plot_id: plot.plot_id };
  const label = t('purrnest.farm.plot', { n: plot.plot_id + 1 });

  if (!plot.unlocked)
    return (
      <li className="purrnest-plot" data-state="locked" aria-label={label}>
        <span className="purrnest-plot-icon" aria-hidden="true">
          🔒
        </span>
        <button type="button" className="btn" onClick={() => void act(() => purrnestFarmUnlockPlot(input), { done: t('purrnest.farm.unlocked'), drop })}>
          {t('purrnest.farm.unlock')}
        </button>
      </li>
    );

  if (!plot.crop_id)
    return (
      <li className="purrnest-plot" data-state="empty" aria-label={label}>
        <span className="purrnest-plot-icon" aria-hidden="true">
          🟫
        </span>
        <select className="purrnest-input" value={crop} aria-label={t('purrnest.farm.crop')} onChange={(e) => dispatch({ kind: 'pick', field: 'crop', id: e.target.value })}>
          <option value="">{t('purrnest.farm.pickCrop')}</option>
          {farm.crops.map((c) => (
            <option key={c.id} value={c.id}>
              {t('purrnest.farm.cropOption', { name: c.name, cost: c.seed_cost, minutes: c.grow_minutes })}
            </option>
          ))}
        </select>
        <button
          type="button"
          className="btn purrnest-primary"
          disabled={crop === ''}
          onClick={() => void act(() => purrnestFarmPlant({ plot_id: plot.plot_id, crop_id: crop }), { done: t('purrnest.farm.planted'), drop })}
        >
          {t('purrnest.farm.plant')}
        </button>
      </li>
    );

  const stage = plot.is_mature ? 3 : Math.max(0, Math.min(2, plot.growth_stage));
  return (
    <li className="purrnest-plot" data-state={plot.is_mature ? 'ripe' : 'growing'} aria-label={label}>
      <span className="purrnest-plot-icon" aria-hidden="true">
        {STAGE_ICONS[stage]}
      </span>
      <strong>{plot.crop_name}</strong>
      <span className="purrnest-progress" role="meter" aria-label={t('purrnest.farm.growth')} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(plot.growth_progress * 100)}>
        <span style={{ width: `${Math.round(plot.growth_progress * 100)}%` }} />
      </span>
      <div className="purrnest-row">
        {plot.is_mature ? (
          <button
            type="button"
            className="btn purrnest-primary"
            onClick={() =>
              void act(() => purrnestFarmHarvest(input), {
                done: (r) => t('purrnest.farm.harvested', { points: r.points_gained, items: gained(r.items_gained) }),
                drop,
              })
            }
          >
            🧺 {t('purrnest.farm.harvest')}
          </button>
        ) : (
          <button type="button" className="btn" disabled={!plot.can_water} onClick={() => void act(() => purrnestFarmWater(input), { done: t('purrnest.farm.watered'), drop })}>
            💧 {t('purrnest.farm.water')}
          </button>
        )}
        <button type="button" className="btn btn-quiet" onClick={() => void act(() => purrnestFarmRemove(input), { drop })}>
          {t('purrnest.farm.remove')}
        </button>
      </div>
      {plot.cat_helper_id ? (
        <button type="button" className="purrnest-chip-btn" onClick={() => void act(() => purrnestFarmUnassignCat(input), { drop })}>
          🐱 {plot.cat_helper_name ?? ''} ✕
        </button>
      ) : (
        <div className="purrnest-row">
          <select className="purrnest-input" value={helper} aria-label={t('purrnest.farm.helper')} onChange={(e) => dispatch({ kind: 'pick', field: 'helper', id: e.target.value })}>
            <option value="">{t('purrnest.farm.helper')}</option>
            {cats
              .filter((c) => !c.is_dead)
              .map((c) => (
                <option key={c.id} value={c.id}>
                  {c.name}
                </option>
              ))}
          </select>
          <button
            type="button"
            className="btn"
            disabled={helper === ''}
            onClick={() => void act(() => purrnestFarmAssignCat({ plot_id: plot.plot_id, cat_id: helper }), { drop })}
          >
            {t('purrnest.farm.assign')}
          </button>
        </div>
      )}
    </li>
  );
}
