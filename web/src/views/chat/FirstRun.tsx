// The chat screen's first run: the welcome (it says which model there is to start with, or that
// one must be added first), then the risk confirmation with its three approval presets.

import { useState } from 'react';
import { ModalDialog } from '../../components/Dialog';
import { APPROVAL_PRESET_NAMES, APPROVAL_PRESETS } from '../../lib/config/approval';
import { useI18n, type MessageKey } from '../../lib/i18n';

export type Preset = 'conservative' | 'safe' | 'managed';

/** The configuration screen's approval presets, under this dialog's own words for them. */
export const PRESETS: Record<Preset, (typeof APPROVAL_PRESETS)[keyof typeof APPROVAL_PRESETS]> = {
  conservative: APPROVAL_PRESETS.conservative,
  safe: APPROVAL_PRESETS.safe_commands,
  managed: APPROVAL_PRESETS.managed,
};

/** The preset the stored settings amount to; a mode other than `manual` or `auto_all` reads as `auto_read`. */
export function presetOf(approvalMode: string, autoAllowAll: boolean): Preset {
  const mode = approvalMode === 'manual' || approvalMode === 'auto_all' ? approvalMode : 'auto_read';
  if (mode === 'auto_all') return 'managed';
  return autoAllowAll ? 'safe' : 'conservative';
}

const NAMES: Record<Preset, [MessageKey, MessageKey]> = {
  conservative: [APPROVAL_PRESET_NAMES.conservative, 'firstRun.conservativeHint'],
  safe: [APPROVAL_PRESET_NAMES.safe_commands, 'firstRun.safeHint'],
  managed: [APPROVAL_PRESET_NAMES.managed, 'firstRun.managedHint'],
};

/** Which general model the program has: the free route, one of the user's own, or none yet. */
export type WelcomeModel = 'free' | 'own' | 'none';

export function WelcomeDialog({
  roleName,
  model,
  onClose,
  onConfigure,
}: {
  roleName: string;
  model: WelcomeModel;
  onClose: () => void;
  onConfigure: () => void;
}) {
  const { t } = useI18n();
  return (
    <ModalDialog labelledBy="welcome-title" onCancel={onClose}>
      <h2 id="welcome-title">{t('firstRun.welcomeTitle')}</h2>
      <p>{t('firstRun.welcomeBody', { name: roleName })}</p>
      {model === 'free' && <p className="muted">{t('firstRun.welcomeFree')}</p>}
      {model === 'none' && (
        <p className="muted" data-welcome="no-model">
          {t('firstRun.welcomeNoModel')}
        </p>
      )}
      <div className="row-buttons">
        {model === 'none' && (
          <button type="button" className="btn btn-primary" data-action="welcome-configure" data-autofocus onClick={onConfigure}>
            {t('chat.configureModel')}
          </button>
        )}
        <button
          type="button"
          className={model === 'none' ? 'btn' : 'btn btn-primary'}
          data-action="welcome-close"
          data-autofocus={model === 'none' ? undefined : ''}
          onClick={onClose}
        >
          {t('firstRun.start')}
        </button>
      </div>
    </ModalDialog>
  );
}

/** The risk question, starting from the preset the stored approval settings amount to. */
export function RiskDialog({ initial, onSave }: { initial: Preset; onSave: (p: Preset, initial: Preset) => Promise<string | null> }) {
  const { t } = useI18n();
  const [choice, setChoice] = useState<Preset>(initial);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  return (
    <ModalDialog labelledBy="risk-title">
        <h2 id="risk-title">{t('firstRun.riskTitle')}</h2>
        <p>{t('firstRun.riskBody')}</p>
        <fieldset className="choice-list preset-list">
          {(Object.keys(PRESETS) as Preset[]).map((p) => (
            <label key={p} className="choice" data-checked={choice === p} data-preset={p}>
              <input type="radio" name="preset" checked={choice === p} onChange={() => setChoice(p)} data-autofocus={p === initial ? '' : undefined} />
              <span className="choice-name">
                {t(NAMES[p][0])}
                <span className="choice-hint">{t(NAMES[p][1])}</span>
              </span>
            </label>
          ))}
        </fieldset>
        {error && <p className="inline-error">{error}</p>}
        <div className="row-buttons">
          <button
            type="button"
            className="btn btn-primary"
            data-action="risk-confirm"
            disabled={busy}
            onClick={async () => {
              setBusy(true);
              const failed = await onSave(choice, initial);
              setBusy(false);
              setError(failed);
            }}
          >
            {t('firstRun.confirm')}
          </button>
        </div>
    </ModalDialog>
  );
}
