import { useEffect, useState, type MouseEvent } from 'react';
import { useI18n } from '../../../lib/i18n';
import { invokeEnvelope } from '../../../lib/invoke';
import type { AppInfo } from '../../../lib/types/session';
import { navigate } from '../../../router';
import type { SectionProps } from '../sectionProps';
import '../parts/data-sections.css';
import { Card, InlineError, SectionHeader } from '../parts/formKit';

function AppInfoCard() {
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    void invokeEnvelope<AppInfo>('get_zelvik_info', {}).then((reply) => {
      if (reply.ok) setInfo(reply.data);
      else setError(reply.error);
    });
  }, []);
  return (
    <Card title="应用信息">
      <InlineError text={error} />
      {info && (
        <table className="data-table" data-app-info>
          <tbody>
            <tr>
              <th>数据目录</th>
              <td className="data-path">{info.zelvik_dir}</td>
            </tr>
            <tr>
              <th>状态</th>
              <td>
                {info.exists ? '数据目录已创建' : '数据目录尚未创建'} ·{' '}
                {info.settings_configured ? '配置目录已创建' : '配置目录尚未创建'}
              </td>
            </tr>
            <tr>
              <th>会话目录条目</th>
              <td>{info.sessions_count}</td>
            </tr>
            <tr>
              <th>结构化记忆</th>
              <td>{info.memory_count}</td>
            </tr>
            <tr>
              <th>运行编号</th>
              <td className="data-path">{info.logging.instance_id}</td>
            </tr>
            <tr>
              <th>当前日志</th>
              <td className="data-path">{info.logging.current_log_file}</td>
            </tr>
            <tr>
              <th>日志保留</th>
              <td>{info.logging.retention_days} 天</td>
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
      <Card title="协议">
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
