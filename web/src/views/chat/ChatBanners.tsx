// Lasting notices above the messages: no general model bound, the settings could not be read, or
// the session could not be loaded (with its retry where one can help: not for a session that is
// gone, nor for a page with no way to the program, which the message box already says).

import { useI18n } from '../../lib/i18n';
import { noWayToProgram, retryCannotHelp } from '../../lib/invoke';
import { configureModelAddress } from '../../lib/generalModel';
import { navigate } from '../../router';
import { shownText } from '../../components/Notice';
import { classifyConfigError } from './coreErrors';
import { isMissingSession, type SessionState } from './chatStore';

export function ChatBanners({
  generalReady,
  configProblem,
  session,
  onReload,
}: {
  generalReady: boolean | null;
  configProblem: string | null;
  session: SessionState | null;
  onReload: () => void;
}) {
  const { t } = useI18n();
  return (
    <>
      {generalReady === false && (
        <div className="chat-banner" role="status">
          {t('chat.noModel')}{' '}
          <button type="button" className="btn btn-primary btn-small" data-action="configure-model" onClick={() => void configureModelAddress().then((to) => navigate(to))}>
            {t('chat.configureModel')}
          </button>
        </div>
      )}
      {configProblem && generalReady !== false && classifyConfigError(configProblem) === 'config-read' && (
        <div className="chat-banner chat-banner-error" role="alert">
          {configProblem}
        </div>
      )}
      {session?.loaded === 'error' && !noWayToProgram(session.loadError) && (
        <div className="chat-banner chat-banner-error" role="alert">
          {shownText(session.loadError ?? '')}{' '}
          {!retryCannotHelp(session.loadError) && !isMissingSession(session.loadError) && (
            <button type="button" className="btn btn-quiet" onClick={onReload}>
              {t('common.retry')}
            </button>
          )}
        </div>
      )}
    </>
  );
}
