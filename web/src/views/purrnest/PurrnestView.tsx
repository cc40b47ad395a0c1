import { Placeholder } from '../../components/Placeholder';
import { useI18n } from '../../lib/i18n';

export default function PurrnestView() {
  const { t } = useI18n();
  return (
    <div className="standalone-view" data-view="purrnest">
      <Placeholder title={t('view.purrnest')} />
    </div>
  );
}
