// The chat screen's dialogs: the first run's welcome (once the model binding is known, so it can say
// which model there is) and then its risk confirmation (once the stored approval settings are
// read, since it starts from them). They wait while another view is shown: open there, they would
// sit hidden over it.

import { useI18n } from '../../lib/i18n';
import { navigate } from '../../router';
import { configureModelAddress } from '../../lib/generalModel';
import { RiskDialog, WelcomeDialog, type WelcomeModel } from './FirstRun';
import { storedPreset, type FirstRun } from './useFirstRun';
import type { ChatSettings } from './useChatSettings';

function welcomeModel(settings: Pick<ChatSettings, 'generalReady' | 'freeRoute'>): WelcomeModel {
  if (!settings.generalReady) return 'none';
  return settings.freeRoute ? 'free' : 'own';
}

export function ChatDialogs({
  active,
  firstRun,
  settings,
  roleName,
}: {
  active: boolean;
  firstRun: FirstRun;
  settings: ChatSettings;
  roleName: string;
}) {
  const { t } = useI18n();
  const { welcome, risk, closeWelcome, savePreset } = firstRun;
  const known = settings.generalReady !== null || settings.configProblem !== null;
  if (!active) return null;
  return (
    <>
      {welcome && known && (
        <WelcomeDialog
          roleName={roleName || t('app.name')}
          model={welcomeModel(settings)}
          onClose={closeWelcome}
          onConfigure={() => {
            closeWelcome();
            void configureModelAddress().then((to) => navigate(to));
          }}
        />
      )}
      {!welcome && risk && settings.config && <RiskDialog initial={storedPreset(settings.config)} onSave={savePreset} />}
    </>
  );
}
