import { useState } from 'react';
import { useI18n } from '../../lib/i18n';
import { DiaryTab } from './DiaryTab';
import './purrnest-panel.css';

// The panel's tabs; the other parts of the game add theirs here.
const TABS = ['diary'] as const;
type Tab = (typeof TABS)[number];

export default function PurrnestPanelView() {
  const { t } = useI18n();
  const [tab, setTab] = useState<Tab>('diary');
  return (
    <div className="standalone-view purrnest-panel" data-view="purrnest-panel">
      <header className="purrnest-bar">
        <h1 className="purrnest-title">{t('view.purrnestPanel')}</h1>
        <nav className="view-tabs" aria-label={t('purrnest.tabs')}>
          {TABS.map((name) => (
            <button
              key={name}
              type="button"
              className="view-tab"
              aria-current={tab === name ? 'page' : undefined}
              onClick={() => setTab(name)}
            >
              {t(`purrnest.tab.${name}`)}
            </button>
          ))}
        </nav>
      </header>
      <main className="purrnest-body">{tab === 'diary' && <DiaryTab />}</main>
    </div>
  );
}
