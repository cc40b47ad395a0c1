import { useEffect, useState, type MouseEvent } from 'react';
import { useI18n } from '../../../lib/i18n';
import { getAppVersion } from '../../../lib/commands/app';
import { openExternalUrl } from '../../../lib/commands/desktop_commands';
import { getZelvikInfo } from '../../../lib/commands/session';
import type { AppInfo } from '../../../lib/types/session';
import { legalAddress, navigate, type LegalTab } from '../../../router';
import type { SectionProps } from '../sectionProps';
import '../parts/data-sections.css';
import { Card, SectionHeader } from '../../../components/Card';
import { InlineError } from '../../../components/Notice';

/** Where users tell the makers about problems and wishes. */
export const FEEDBACK_URL = 'https://www.zelvik.work/feedback';

function InfoRows({ info }: { info: AppInfo }) {
  const { t } = useI18n();
  return (
    <>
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
    </>
  );
}

function AppInfoCard() {
  const { t } = useI18n();
  const [info, setInfo] = useState<AppInfo | null>(null);
  // null while asked; '' when the shell could not say.
  const [version, setVersion] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    void getZelvikInfo().then((reply) => {
      if (reply.ok) setInfo(reply.data);
      else setError(reply.error);
    });
    getAppVersion().then(setVersion, () => setVersion(''));
  }, []);
  return (
    <Card title={t('about.appInfo')}>
      <InlineError text={error} />
      <table className="data-table" data-app-info>
        <tbody>
          <tr>
            <th>{t('about.version')}</th>
            <td data-app-version>{version === null ? '…' : version || t('about.versionUnknown')}</td>
          </tr>
          {info && <InfoRows info={info} />}
        </tbody>
      </table>
    </Card>
  );
}

function FeedbackCard() {
  const { t } = useI18n();
  const [error, setError] = useState<string | null>(null);
  const open = async (event: MouseEvent) => {
    // The page never navigates away; the system browser opens the page.
    event.preventDefault();
    const reply = await openExternalUrl(FEEDBACK_URL);
    setError(reply.ok ? null : (reply.error ?? t('about.openLinkFailed')));
  };
  return (
    <Card title={t('about.feedback')}>
      <p className="muted form-intro">{t('about.feedbackIntro')}</p>
      <p className="link-row">
        <a href={FEEDBACK_URL} data-feedback-link onClick={(e) => void open(e)}>
          {t('about.feedbackLink')}
        </a>
      </p>
      <InlineError text={error} />
    </Card>
  );
}

export default function Section({ title }: SectionProps) {
  const { t } = useI18n();
  const open = (tab: LegalTab) => (event: MouseEvent) => {
    event.preventDefault();
    navigate(legalAddress(tab));
  };
  return (
    <div className="form-page" data-screen="about">
      <SectionHeader title={title} />
      <AppInfoCard />
      <FeedbackCard />
      <Card title={t('about.legal')}>
        <p className="link-row">
          <a href={legalAddress('privacy')} onClick={open('privacy')}>
            {t('legal.privacy')}
          </a>
          <a href={legalAddress('terms')} onClick={open('terms')}>
            {t('legal.terms')}
          </a>
        </p>
      </Card>
    </div>
  );
}
