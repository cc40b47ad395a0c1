import { useI18n } from '../../lib/i18n';
import {
  purrnestClaimAchievement,
  purrnestClaimAchievementCat,
  purrnestClaimCatalogReward,
  purrnestGetAchievementCats,
  purrnestGetAchievements,
  purrnestGetCatalogRewards,
  purrnestGetSpeciesCatalog,
} from '../../lib/commands/purrnest';
import { LoadError, ProgressRow, RarityBadge, RARITIES } from './bits';
import { usePanel, useTabData } from './panelContext';

export function CollectionTab() {
  const { t } = useI18n();
  const { act } = usePanel();
  const species = useTabData('collection:species', purrnestGetSpeciesCatalog);
  const rewards = useTabData('collection:rewards', purrnestGetCatalogRewards);
  const achievements = useTabData('collection:achievements', purrnestGetAchievements);
  const special = useTabData('collection:special', purrnestGetAchievementCats);
  const failed = species.error ?? rewards.error ?? achievements.error ?? special.error;
  if (failed)
    return (
      <LoadError
        text={failed}
        onRetry={() => void Promise.all([species.refresh(), rewards.refresh(), achievements.refresh(), special.refresh()])}
      />
    );
  const all = species.data ?? [];
  const owned = all.filter((s) => s.owned).length;

  return (
    <div className="purrnest-collection">
      <section className="purrnest-card" aria-labelledby="purrnest-species-title">
        <h2 id="purrnest-species-title" className="purrnest-card-title">
          📖 {t('purrnest.collection.species', { owned, total: all.length })}
        </h2>
        {RARITIES.map((rarity) => {
          const row = rewards.data?.find((r) => r.rarity === rarity);
          const list = all.filter((s) => s.rarity === rarity);
          if (list.length === 0) return null;
          return (
            <div key={rarity} className="purrnest-rarity-row" data-rarity={rarity}>
              <div className="purrnest-rarity-head">
                <RarityBadge rarity={rarity} />
                {row && (
                  <>
                    <span className="muted">
                      {row.owned}/{row.total}
                    </span>
                    <button
                      type="button"
                      className="btn purrnest-claim"
                      disabled={row.claimed || row.owned < row.total}
                      aria-label={t('purrnest.collection.claimRarity', { rarity: row.rarity_label, points: row.reward_points })}
                      onClick={() =>
                        void act(() => purrnestClaimCatalogReward({ rarity }), {
                          done: t('purrnest.collection.claimed', { points: row.reward_points }),
                          drop: ['collection:rewards'],
                        })
                      }
                    >
                      {row.claimed ? t('purrnest.daily.claimed') : `+${row.reward_points}`}
                    </button>
                  </>
                )}
              </div>
              <ul className="purrnest-species-grid">
                {list.map((s) => (
                  <li key={s.id} className="purrnest-species" data-owned={s.owned || undefined} title={s.description}>
                    <span className="purrnest-species-face" aria-hidden="true">
                      {s.owned ? '🐱' : '❔'}
                    </span>
                    <span>{s.owned ? s.name : '???'}</span>
                  </li>
                ))}
              </ul>
            </div>
          );
        })}
      </section>

      <section className="purrnest-card" aria-labelledby="purrnest-special-title">
        <h2 id="purrnest-special-title" className="purrnest-card-title">
          🌟 {t('purrnest.collection.special')}
        </h2>
        <ul className="purrnest-task-list">
          {(special.data ?? []).map((a) => (
            <ProgressRow
              key={a.achievement_key}
              title={
                <>
                  {a.species_name} <RarityBadge rarity={a.rarity} />
                </>
              }
              desc={`${a.achievement_name}: ${a.achievement_desc}`}
              progress={a.progress}
              target={a.target}
              claimed={a.owned}
              ready={a.unlocked}
              reward={t('purrnest.daily.claim')}
              claimedText={t('purrnest.collection.owned')}
              bar={false}
              onClaim={() =>
                void act(() => purrnestClaimAchievementCat({ achievement_key: a.achievement_key }), {
                  done: (cat) => t('purrnest.panel.adopted', { name: cat.name }),
                  drop: ['collection:'],
                })
              }
            />
          ))}
        </ul>
      </section>

      <section className="purrnest-card" aria-labelledby="purrnest-achievements-title">
        <h2 id="purrnest-achievements-title" className="purrnest-card-title">
          🏅 {t('purrnest.collection.achievements')}
        </h2>
        <ul className="purrnest-task-list" aria-label={t('purrnest.collection.achievements')}>
          {(achievements.data ?? []).map((a) => (
            <ProgressRow
              key={a.id}
              data-done={a.completed || undefined}
              title={a.name}
              desc={a.description}
              progress={a.progress}
              target={a.target}
              claimed={a.claimed}
              ready={a.completed}
              reward={`+${a.reward_points}`}
              onClaim={() =>
                void act(() => purrnestClaimAchievement({ achievement_id: a.id }), {
                  done: t('purrnest.collection.claimed', { points: a.reward_points }),
                  drop: ['collection:achievements'],
                })
              }
            />
          ))}
        </ul>
      </section>
    </div>
  );
}
