import type { MouseEvent } from 'react';
import { Placeholder } from '../../../components/Placeholder';
import { useI18n } from '../../../lib/i18n';
import { navigate } from '../../../router';
import type { SectionProps } from '../sectionProps';

export default function Section({ title }: SectionProps) {
  const { t } = useI18n();
  const open = (tab: 'privacy' | 'terms') => (event: MouseEvent) => {
    event.preventDefault();
    navigate(`/legal?tab=${tab}`);
  };
  return (
    <Placeholder title={title}>
      <p className="link-row">
        <a href="/legal?tab=privacy" onClick={open('privacy')}>
          {t('legal.privacy')}
        </a>
        <a href="/legal?tab=terms" onClick={open('terms')}>
          {t('legal.terms')}
        </a>
      </p>
    </Placeholder>
  );
}
