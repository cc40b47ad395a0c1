import { useEffect, useState, type MouseEvent } from 'react';
import { useI18n } from '../../../lib/i18n';
import { getZelvikInfo } from '../../../lib/commands/session';
import type { AppInfo } from '../../../lib/types/session';
import { navigate } from '../../../router';
import type { SectionProps } from '../sectionProps';
import '../parts/data-sections.css';
import { Card, SectionHeader } from '../../../components/Card';
import { InlineError } from '../../../components/Notice';

function AppInfoCard() {
  const { t } = useI18n();
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    void getZelvikInfo().then((reply) => {
      if (reply.ok) setInfo(reply.data);
      else setError(reply.error);
    });
  }, []);
  return (
    <Card title={t('about.appInfo')}>
      <InlineError text={error} />
      {info && (
        <table className="data-table" data-app-info>
          <tbody>
            <tr>
              <th>{t('about.dataDir')}</th>
              <td className="data-path">{info.zelvik_dir}</td>
            </tr>
            <tr>
              <th>{t('about.status')}</th>
              <td>
                {info.exists ? t('about.dataDirCreated') : t('about.dataDirMissing')} ·{' '}
                {info.settings_configured ? t('about.configDirCreated') : t('about.configDirMissing')}
              </td>
            </tr>
            <tr>
              <th>{t('about.sessionEntries')}</th>
              <td>{info.sessions_count}</td>
            </tr>
            <tr>
              <th>{t('about.memories')}</th>
              <td>{info.memory_count}</td>
            </tr>
            <tr>
              <th>{t('about.instance')}</th>
              <td className="data-path">{info.logging.instance_id}</td>
            </tr>
            <tr>
              <th>{t('about.currentLog')}</th>
              <td className="data-path">{info.logging.current_log_file}</td>
            </tr>
            <tr>
              <th>{t('about.logRetention')}</th>
              <td>{t('form.days', { n: info.logging.retention_days })}</td>
            </tr>
          </tbody>
        </table>
      )}
    </Card>
  );
}

export default function Section({ title }: SectionProps) {
  const { t } = useI18n();
  const open = (tab: 'privacy' | 'terms') => (event: MouseEvent) => {
    event.preventDefault();
    navigate(`/legal?tab=${tab}`);
  };
  return (
    <div className="form-page" data-screen="about">
      <SectionHeader title={title} />
      <AppInfoCard />
      <Card title={t('about.legal')}>
        <p className="link-row">
          <a href="/legal?tab=privacy" onClick={open('privacy')}>
            {t('legal.privacy')}
          </a>
          <a href="/legal?tab=terms" onClick={open('terms')}>
            {t('legal.terms')}
          </a>
        </p>
      </Card>
    </div>
  );
}
