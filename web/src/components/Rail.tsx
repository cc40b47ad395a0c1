import { useI18n } from '../lib/i18n';
import { navigate } from '../router';

/** The left rail of the main layout; roles and sessions fill it later. */
export function Rail({ hidden }: { hidden: boolean }) {
  const { t } = useI18n();
  return (
    <aside className="rail" hidden={hidden} aria-label={t('rail.label')}>
      <div className="rail-brand">
        <img src="/logo-avatar.png" width={32} height={32} alt="" />
        <div>
          <div className="rail-name">{t('app.name')}</div>
          <div className="rail-tagline">{t('app.tagline')}</div>
        </div>
      </div>
      <section className="rail-group">
        <h2 className="rail-heading">{t('rail.roles')}</h2>
        <p className="rail-empty">{t('rail.empty')}</p>
      </section>
      <section className="rail-group rail-grow">
        <h2 className="rail-heading">{t('rail.sessions')}</h2>
        <p className="rail-empty">{t('rail.empty')}</p>
      </section>
      <button type="button" className="btn btn-quiet rail-settings" onClick={() => navigate('/settings')}>
        ⚙ {t('rail.settings')}
      </button>
    </aside>
  );
}
