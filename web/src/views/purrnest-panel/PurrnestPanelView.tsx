import { Placeholder } from '../../components/Placeholder';
import { useI18n } from '../../lib/i18n';

export default function PurrnestPanelView() {
  const { t } = useI18n();
  return (
    <div className="standalone-view" data-view="purrnest-panel">
      <Placeholder title={t('view.purrnestPanel')} />
    </div>
  );
}
