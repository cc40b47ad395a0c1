import { useI18n } from '../../lib/i18n';
import { purrnestBuyItem, purrnestGetInventory, purrnestGetShopItems } from '../../lib/commands/purrnest';
import type { ShopItem } from '../../lib/types/purrnest';
import { LoadError } from './bits';
import { usePanel, useTabData } from './panelContext';

const ICONS: Record<string, string> = {
  food: '🐟',
  medicine: '💊',
  vaccine: '💉',
  surgery: '🏥',
  toy: '🧶',
  decoration: '🎀',
  gacha_ticket: '🎟️',
  revival: '⏳',
};

export function ShopTab() {
  const { t } = useI18n();
  const { act, profile, report } = usePanel();
  const shop = useTabData('shop:items', purrnestGetShopItems);
  const inventory = useTabData('shop:inventory', purrnestGetInventory);

  const buy = async (item: ShopItem) => {
    const bought = await act(() => purrnestBuyItem({ item_id: item.item_id }), {
      done: t('purrnest.shop.bought', { item: item.name }),
      drop: ['shop:inventory'],
    });
    if (bought) report('buy_item_1');
  };

  if (shop.error) return <LoadError text={shop.error} onRetry={() => void shop.refresh()} />;
  const categories = [...new Set((shop.data ?? []).map((i) => i.category))];
  const stock = (inventory.data ?? []).filter((i) => i.quantity > 0);
  return (
    <div className="purrnest-shop">
      <section className="purrnest-card" aria-labelledby="purrnest-bag-title">
        <h2 id="purrnest-bag-title" className="purrnest-card-title">
          🎒 {t('purrnest.shop.bag')}
        </h2>
        {inventory.error && <p className="purrnest-error" role="alert">{inventory.error}</p>}
        {stock.length === 0 ? (
          <p className="muted">{t('purrnest.shop.bagEmpty')}</p>
        ) : (
          <ul className="purrnest-chips" aria-label={t('purrnest.shop.bag')}>
            {stock.map((i) => (
              <li key={i.item_id} className="purrnest-bag-item">
                <span aria-hidden="true">{ICONS[i.item_type] ?? '📦'}</span> {i.name} <strong>×{i.quantity}</strong>
              </li>
            ))}
          </ul>
        )}
      </section>
      {shop.data === null && <p className="muted">{t('common.loading')}</p>}
      {categories.map((category) => (
        <section key={category} className="purrnest-card" aria-label={category}>
          <h2 className="purrnest-card-title">{category}</h2>
          <ul className="purrnest-shop-grid">
            {(shop.data ?? [])
              .filter((i) => i.category === category)
              .map((item) => (
                <li key={item.item_id} className="purrnest-shop-item" data-item={item.item_id}>
                  <span className="purrnest-shop-icon" aria-hidden="true">
                    {ICONS[item.item_type] ?? '📦'}
                  </span>
                  <span className="purrnest-shop-name">{item.name}</span>
                  <span className="purrnest-shop-desc muted">{item.description}</span>
                  <button
                    type="button"
                    className="btn purrnest-price"
                    aria-label={t('purrnest.shop.buyLabel', { item: item.name, price: item.price })}
                    data-short={(profile !== null && profile.points < item.price) || undefined}
                    onClick={() => void buy(item)}
                  >
                    💰 {item.price}
                  </button>
                </li>
              ))}
          </ul>
        </section>
      ))}
    </div>
  );
}
