import { useState, type FormEvent } from 'react';
import { useI18n, type MessageKey } from '../../lib/i18n';
import {
  purrnestBreedCats,
  purrnestCollectIdleIncome,
  purrnestCureCat,
  purrnestDecomposeCat,
  purrnestEquipDecoration,
  purrnestGetAllAttractions,
  purrnestGetCatNotes,
  purrnestGetCatRelationships,
  purrnestGetInventory,
  purrnestGetSocialLogs,
  purrnestMergeCats,
  purrnestPlayTogether,
  purrnestPlayWithCat,
  purrnestRedeemCode,
  purrnestRenameCat,
  purrnestReviveCat,
  purrnestToggleCatActive,
  purrnestToggleWindow,
  purrnestUnequipDecoration,
  purrnestUseItem,
} from '../../lib/commands/purrnest';
import type { InventoryItem, PurrnestCat } from '../../lib/types/purrnest';
import { ConfirmButton } from '../../components/Buttons';
import { CatFace, decorations, illnesses, RarityBadge, StatBar } from './bits';
import { usePanel, useTabData } from './panelContext';
import { deskTag } from './panelStore';
import { createCatDetailStore, createCatsStore, playedText, shownCat, useOwnStore } from './tabStores';

const USABLE = new Set(['food', 'medicine', 'vaccine', 'surgery', 'toy']);

/** The element that says why the desktop buttons are off, which they name as their description. */
const NO_WINDOWS_REASON = 'purrnest-no-windows';

export function CatsTab() {
  const { t } = useI18n();
  const { cats, openWindows, act } = usePanel();
  // Where the program has no cat windows (the page in a browser) its desktop buttons could only
  // refuse: they are off, with the reason beside them.
  const noWindows = openWindows === null;
  const [view, dispatch] = useOwnStore(createCatsStore);
  const { code } = view;
  const selected = shownCat(view, cats);

  const collect = () =>
    act(() => purrnestCollectIdleIncome(), {
      done: (r) => t('purrnest.cats.income', { points: r.total_income }),
    });
  const toggleAll = () =>
    act(() => purrnestToggleWindow(), {
      done: (shown) => (shown ? t('purrnest.cats.windowsShown') : t('purrnest.cats.windowsHidden')),
    });
  const redeem = async (e: FormEvent) => {
    e.preventDefault();
    const r = await act(() => purrnestRedeemCode({ code: code.trim() }), { done: (r) => r.message, drop: ['shop:'] });
    if (r) dispatch({ kind: 'redeemed' });
  };

  return (
    <div className="purrnest-cats">
      <div className="purrnest-toolbar">
        <button type="button" className="btn purrnest-primary" onClick={() => void collect()}>
          💰 {t('purrnest.cats.collect')}
        </button>
        <button
          type="button"
          className="btn"
          disabled={noWindows}
          aria-describedby={noWindows ? NO_WINDOWS_REASON : undefined}
          onClick={() => void toggleAll()}
        >
          🖥️ {t('purrnest.cats.toggleWindows')}
        </button>
        <form className="purrnest-code" onSubmit={(e) => void redeem(e)}>
          <input
            className="purrnest-input"
            value={code}
            aria-label={t('purrnest.cats.code')}
            placeholder={t('purrnest.cats.code')}
            onChange={(e) => dispatch({ kind: 'code', text: e.target.value })}
          />
          <button type="submit" className="btn" disabled={code.trim() === ''}>
            🎟️ {t('purrnest.cats.redeem')}
          </button>
        </form>
        {noWindows && (
          <p id={NO_WINDOWS_REASON} className="purrnest-reason">
            {t('purrnest.cats.noWindows')}
          </p>
        )}
      </div>
      <ul className="purrnest-cat-grid" aria-label={t('purrnest.cats.list')}>
        {cats.map((cat) => (
          <li key={cat.id}>
            <button
              type="button"
              className="purrnest-cat-card"
              aria-pressed={selected?.id === cat.id}
              data-dead={cat.is_dead || undefined}
              onClick={() => dispatch({ kind: 'select', id: cat.id })}
            >
              <CatFace cat={cat} />
              <span className="purrnest-cat-name">{cat.name}</span>
              <RarityBadge rarity={cat.rarity} />
              <span className="purrnest-cat-tags">
                {deskTag(cat, openWindows) === 'onDesk' && <span className="purrnest-tag purrnest-tag-desk">{t('purrnest.cats.onDesk')}</span>}
                {deskTag(cat, openWindows) === 'putAway' && <span className="purrnest-tag purrnest-tag-away">{t('purrnest.cats.putAway')}</span>}
                {illnesses(cat).length > 0 && <span className="purrnest-tag purrnest-tag-ill">{t('purrnest.cats.ill')}</span>}
                {cat.is_dead && <span className="purrnest-tag purrnest-tag-dead">{t('purrnest.cats.dead')}</span>}
              </span>
            </button>
          </li>
        ))}
      </ul>
      {selected && <CatDetail key={selected.id} cat={selected} others={cats.filter((c) => c.id !== selected.id)} />}
    </div>
  );
}

function CatDetail({ cat, others }: { cat: PurrnestCat; others: PurrnestCat[] }) {
  const { t } = useI18n();
  const { act, report, tellWindows, openWindows } = usePanel();
  const noWindows = openWindows === null;
  const inventory = useTabData('shop:inventory', purrnestGetInventory);
  const notes = useTabData(`cats:notes:${cat.id}`, () => purrnestGetCatNotes({ cat_id: cat.id, limit: 20 }));
  const relations = useTabData(`cats:relations:${cat.id}`, () => purrnestGetCatRelationships({ cat_id: cat.id }));
  const attractions = useTabData(`cats:attractions:${cat.id}`, () => purrnestGetAllAttractions({ cat_id: cat.id }));
  const logs = useTabData(`cats:logs:${cat.id}`, () => purrnestGetSocialLogs({ cat_id: cat.id, limit: 10 }));
  // Made once per cat: the detail is keyed by the cat's id.
  const [{ name, itemId, otherId }, dispatch] = useOwnStore(() => createCatDetailStore(cat.name));
  const items = (inventory.data ?? []).filter((i) => i.quantity > 0);
  const usable = items.filter((i) => USABLE.has(i.item_type) || (cat.is_dead && i.item_type === 'revival'));
  const worn = decorations(cat);
  const owned = items.filter((i) => i.item_type === 'decoration');
  const other = others.find((o) => o.id === otherId) ?? null;
  // Its window opens or closes before the command answers: until then the button says so.
  const [moving, setMoving] = useState(false);
  const move = async () => {
    setMoving(true);
    try {
      await act(() => purrnestToggleCatActive({ cat_id: cat.id }), {
        done: (on) => (on ? t('purrnest.cats.toDesk') : t('purrnest.cats.offDesk')),
      });
    } finally {
      setMoving(false);
    }
  };
  const social = ['cats:', 'shop:'];

  const play = async () => {
    const r = await act(() => purrnestPlayWithCat({ cat_id: cat.id }), {
      done: (r) => playedText(cat.name, r.bonus_points),
    });
    if (!r) return;
    tellWindows('cat-played-toy', r.cat);
    report('play_cat_1');
    report('play_cat_3');
  };

  const use = async (item: InventoryItem) => {
    const ill = illnesses(cat).length > 0;
    const run =
      item.item_type === 'revival'
        ? () => purrnestReviveCat({ cat_id: cat.id, item_id: item.item_id })
        : item.item_type === 'medicine' && ill
          ? () => purrnestCureCat({ cat_id: cat.id, item_id: item.item_id })
          : () => purrnestUseItem({ cat_id: cat.id, item_id: item.item_id });
    const after = await act(run, { done: t('purrnest.cats.used', { item: item.name, name: cat.name }), drop: ['shop:'] });
    if (!after) return;
    dispatch({ kind: 'used' });
    const kind = item.item_type;
    if (kind === 'medicine') tellWindows('cat-healed', after);
    else if (kind === 'toy') tellWindows('cat-played-toy', after);
    else if (kind !== 'surgery') tellWindows('cat-fed', after);
    report('use_item_1');
    if (kind === 'food') {
      report('feed_cat_1');
      report('feed_cat_3');
    }
    if (kind === 'toy') {
      report('play_cat_1');
      report('play_cat_3');
    }
  };

  const rename = async (e: FormEvent) => {
    e.preventDefault();
    const trimmed = name.trim();
    if (trimmed === '') return;
    const done = await act(() => purrnestRenameCat({ cat_id: cat.id, name: trimmed }).then(() => true), {
      done: t('purrnest.cats.renamed', { name: trimmed }),
    });
    if (done && cat.is_active) tellWindows('cat-updated', { ...cat, name: trimmed });
  };

  const dress = async (itemIdToToggle: string, on: boolean) => {
    const input = { cat_id: cat.id, item_id: itemIdToToggle };
    const after = await act(() => (on ? purrnestEquipDecoration(input) : purrnestUnequipDecoration(input)), { drop: ['shop:'] });
    if (after) tellWindows('cat-updated', after);
  };

  const pair = { cat_id_a: cat.id, cat_id_b: otherId };
  return (
    <section className="purrnest-card purrnest-detail" aria-label={t('purrnest.cats.detail', { name: cat.name })}>
      <div className="purrnest-detail-head">
        <CatFace cat={cat} size="lg" />
        <div>
          <h2 className="purrnest-detail-name">
            {cat.name} <RarityBadge rarity={cat.rarity} />
          </h2>
          <p className="muted purrnest-detail-meta">
            {t(`purrnest.personality.${cat.personality}` as MessageKey)} · {t(`purrnest.gender.${cat.gender}` as MessageKey)} ·{' '}
            {t('purrnest.cats.generation', { n: cat.generation })}
            {cat.is_dead && cat.death_cause ? ` · ${cat.death_cause}` : ''}
          </p>
          {illnesses(cat).length > 0 && (
            <p className="purrnest-ill-line">🤒 {t('purrnest.cats.illWith', { list: illnesses(cat).join('、') })}</p>
          )}
        </div>
        <div className="purrnest-detail-actions">
          <button type="button" className="btn purrnest-primary" disabled={cat.is_dead} onClick={() => void play()}>
            🧶 {t('purrnest.cats.play')}
          </button>
          {/* Absent where there are no cat windows: the toolbar above says why. */}
          {!noWindows && (
            <button type="button" className="btn" disabled={cat.is_dead || moving} aria-busy={moving || undefined} onClick={() => void move()}>
              {moving
                ? cat.is_active
                  ? t('purrnest.cats.takingOff')
                  : t('purrnest.cats.putting')
                : cat.is_active
                  ? t('purrnest.cats.takeOff')
                  : t('purrnest.cats.putOn')}
            </button>
          )}
        </div>
      </div>
      <div className="purrnest-stats">
        <StatBar label={t('purrnest.stat.hunger')} value={cat.hunger} />
        <StatBar label={t('purrnest.stat.happiness')} value={cat.happiness} />
        <StatBar label={t('purrnest.stat.energy')} value={cat.energy} />
        <StatBar label={t('purrnest.stat.affection')} value={cat.affection} max={Math.max(100, cat.affection)} />
      </div>

      <div className="purrnest-detail-grid">
        <div className="purrnest-box">
          <h3>{t('purrnest.cats.items')}</h3>
          {inventory.error && <p className="purrnest-error" role="alert">{inventory.error}</p>}
          {usable.length === 0 ? (
            <p className="muted">{t('purrnest.cats.noItems')}</p>
          ) : (
            <div className="purrnest-row">
              <select className="purrnest-input" value={itemId} aria-label={t('purrnest.cats.item')} onChange={(e) => dispatch({ kind: 'item', id: e.target.value })}>
                <option value="">{t('purrnest.cats.pickItem')}</option>
                {usable.map((i) => (
                  <option key={i.item_id} value={i.item_id}>
                    {i.name} ×{i.quantity}
                  </option>
                ))}
              </select>
              <button
                type="button"
                className="btn"
                disabled={itemId === ''}
                onClick={() => {
                  const item = usable.find((i) => i.item_id === itemId);
                  if (item) void use(item);
                }}
              >
                {t('purrnest.cats.use')}
              </button>
            </div>
          )}
          <h3>{t('purrnest.cats.decorations')}</h3>
          {owned.length === 0 && worn.length === 0 ? (
            <p className="muted">{t('purrnest.cats.noDecorations')}</p>
          ) : (
            <div className="purrnest-chips">
              {worn.map((id) => (
                <button key={`w-${id}`} type="button" className="purrnest-chip-btn" aria-pressed="true" onClick={() => void dress(id, false)}>
                  ✨ {items.find((i) => i.item_id === id)?.name ?? id}
                </button>
              ))}
              {owned
                .filter((i) => !worn.includes(i.item_id))
                .map((i) => (
                  <button key={i.item_id} type="button" className="purrnest-chip-btn" aria-pressed="false" onClick={() => void dress(i.item_id, true)}>
                    {i.name}
                  </button>
                ))}
            </div>
          )}
          <form className="purrnest-row" onSubmit={(e) => void rename(e)}>
            <input className="purrnest-input" value={name} aria-label={t('purrnest.cats.newName')} onChange={(e) => dispatch({ kind: 'name', text: e.target.value })} />
            <button type="submit" className="btn" disabled={name.trim() === '' || name.trim() === cat.name}>
              {t('purrnest.cats.rename')}
            </button>
          </form>
        </div>

        <div className="purrnest-box">
          <h3>{t('purrnest.cats.together')}</h3>
          {others.length === 0 ? (
            <p className="muted">{t('purrnest.cats.alone')}</p>
          ) : (
            <>
              <select className="purrnest-input" value={otherId} aria-label={t('purrnest.cats.partner')} onChange={(e) => dispatch({ kind: 'partner', id: e.target.value })}>
                <option value="">{t('purrnest.cats.pickPartner')}</option>
                {others.map((o) => (
                  <option key={o.id} value={o.id}>
                    {o.name}
                  </option>
                ))}
              </select>
              <div className="purrnest-row">
                <button
                  type="button"
                  className="btn"
                  disabled={!other}
                  onClick={() => void act(() => purrnestPlayTogether(pair), { done: (r) => r.event_desc, drop: social })}
                >
                  🤝 {t('purrnest.cats.playTogether')}
                </button>
                <button
                  type="button"
                  className="btn"
                  disabled={!other}
                  onClick={() =>
                    void act(() => purrnestBreedCats(pair), {
                      done: (r) => t('purrnest.cats.born', { name: r.offspring.name }),
                      drop: social,
                    })
                  }
                >
                  💕 {t('purrnest.cats.breed')}
                </button>
                <button
                  type="button"
                  className="btn"
                  disabled={!other}
                  onClick={() =>
                    void act(() => purrnestMergeCats({ target_cat_id: cat.id, material_cat_id: otherId }), {
                      done: (r) => t('purrnest.cats.merged', { n: r.affection_gained }),
                      drop: social,
                    })
                  }
                >
                  🔮 {t('purrnest.cats.merge')}
                </button>
              </div>
            </>
          )}
          {(relations.error || (relations.data ?? []).length > 0) && <h3>{t('purrnest.cats.relations')}</h3>}
          {relations.error && <p className="purrnest-error" role="alert">{relations.error}</p>}
          <ul className="purrnest-lines">
            {(relations.data ?? []).map((r) => {
              const pull = attractions.data?.find((a) => a.cat_id === r.other_cat_id);
              return (
                <li key={r.other_cat_id}>
                  <strong>{r.other_cat_name}</strong> <span className="purrnest-tag">{r.relationship_label}</span>{' '}
                  <span className="muted">
                    {t('purrnest.cats.friendship', { n: r.friendship })}
                    {pull ? ` · ${t('purrnest.cats.attraction', { n: pull.attraction_from_me })}` : ''}
                  </span>
                </li>
              );
            })}
          </ul>
          {logs.data && logs.data.length > 0 && (
            <ul className="purrnest-lines muted">
              {logs.data.map((l) => (
                <li key={l.id}>{l.event_desc}</li>
              ))}
            </ul>
          )}
        </div>
      </div>

      {notes.data && notes.data.length > 0 && (
        <div className="purrnest-box">
          <h3>{t('purrnest.notes.title')}</h3>
          <ul className="purrnest-lines">
            {notes.data.map((n) => (
              <li key={n.id}>{n.content}</li>
            ))}
          </ul>
        </div>
      )}

      <div className="purrnest-danger-row">
        <span className="muted">{t('purrnest.cats.decomposeHint')}</span>
        <ConfirmButton
          label={t('purrnest.cats.decompose')}
          question={t('purrnest.cats.decomposeQuestion', { name: cat.name })}
          confirmLabel={t('purrnest.cats.decompose')}
          busy={false}
          testId="decompose"
          onConfirm={() =>
            void act(() => purrnestDecomposeCat({ cat_id: cat.id }), {
              done: (r) => t('purrnest.cats.decomposed', { points: r.points_gained }),
              drop: social,
            })
          }
        />
      </div>
    </section>
  );
}
