// A section whose screen comes in a later version: its title and one sentence saying so.

import { useI18n } from '../../../lib/i18n';
import { SectionHeader } from '../../../components/Card';

export type NotBuiltId = 'remote' | 'tts' | 'asr' | 'ocr';

export function NotBuiltSection({ id, title }: { id: NotBuiltId; title: string }) {
  const { t } = useI18n();
  return (
    <div className="form-page" data-screen={id}>
      <SectionHeader title={title} />
      <p className="not-built-note" data-not-built>
        {t(`notBuilt.${id}`)}
      </p>
    </div>
  );
}
