// Screen recording is a permission only macOS asks for; elsewhere the page says where to look
// and calls nothing.

import { useState } from 'react';
import { useI18n } from '../../../lib/i18n';
import { openMacosScreenRecordingSettings } from '../../../lib/commands/desktop_commands';
import { isMacOS } from '../../../lib/platform';
import type { SectionProps } from '../sectionProps';
import { Card, SectionHeader } from '../../../components/Card';
import { InlineError } from '../../../components/Notice';

export default function Section({ title }: SectionProps) {
  const { t } = useI18n();
  const [error, setError] = useState<string | null>(null);
  const mac = isMacOS();
  const open = async () => {
    const reply = await openMacosScreenRecordingSettings();
    setError(reply.ok ? null : (reply.error ?? t('screenshot.openFailed')));
  };
  return (
    <div className="form-page" data-screen="screenshot_permission">
      <SectionHeader title={title} intro={t('screenshot.intro')} />
      <Card>
        {mac ? (
          <>
            <p className="form-intro">{t('screenshot.macHint')}</p>
            <div className="form-actions">
              <button type="button" className="btn btn-primary" onClick={() => void open()}>
                {t('screenshot.openSettings')}
              </button>
            </div>
            <InlineError text={error} />
          </>
        ) : (
          <p className="form-intro" data-not-macos>
            {t('screenshot.notMacOS')}
          </p>
        )}
      </Card>
    </div>
  );
}
