// The cat game's reset: asked three times in a row before anything is deleted.

import { useState } from 'react';
import { useI18n } from '../../../lib/i18n';
import { errorText } from '../../../lib/invoke';
import { purrnestResetAllData } from '../../../lib/commands/purrnest';
import { InlineError } from '../../../components/Notice';

const QUESTIONS = ['storage.purrnest.question1', 'storage.purrnest.question2', 'storage.purrnest.question3'] as const;

export function PurrnestResetRow({ busy, onDone }: { busy: boolean; onDone: (message: string) => void }) {
  const { t } = useI18n();
  // How many of the three questions were answered yes; -1 while not asking.
  const [step, setStep] = useState(-1);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const yes = async () => {
    if (step < QUESTIONS.length - 1) {
      setStep(step + 1);
      return;
    }
    setStep(-1);
    setRunning(true);
    try {
      onDone(await purrnestResetAllData());
      setError(null);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setRunning(false);
    }
  };

  const question = step >= 0 ? t(QUESTIONS[step]!) : '';
  return (
    <div className="clear-row" data-clear="purrnest">
      <div className="clear-row-text">
        <p className="clear-row-title">{t('storage.purrnest.title')}</p>
        <p className="clear-row-hint muted">{t('storage.purrnest.hint')}</p>
        <InlineError text={error} />
      </div>
      {step < 0 ? (
        <button type="button" className="btn btn-danger" data-action="purrnest" disabled={busy || running} onClick={() => setStep(0)}>
          {t('storage.purrnest.button')}
        </button>
      ) : (
        <div className="confirm-box" role="group" aria-label={question}>
          <p>
            {question} ({step + 1}/3)
          </p>
          <button type="button" className="btn" onClick={() => setStep(-1)}>
            {t('form.cancel')}
          </button>
          <button type="button" className="btn btn-primary" data-confirm="purrnest" onClick={() => void yes()}>
            {t('storage.purrnest.confirm')}
          </button>
        </div>
      )}
    </div>
  );
}
