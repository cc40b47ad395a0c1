import { useState } from 'react';
import { LOCALE_NAMES, LOCALES, useI18n, type Locale } from '../../../lib/i18n';
import type { SectionProps } from '../sectionProps';

export default function Section({ title }: SectionProps) {
  const { t, locale, setLocale } = useI18n();
  const [pending, setPending] = useState<Locale | null>(null);
  const [failed, setFailed] = useState(false);

  const choose = async (next: Locale) => {
    if (next === locale) return;
    setPending(next);
    setFailed(false);
    try {
      await setLocale(next);
    } catch {
      setFailed(true);
    } finally {
      setPending(null);
    }
  };

  return (
    <div className="form-page">
      <h1 className="section-title">{title}</h1>
      <p className="muted">{t('language.intro')}</p>
      <fieldset className="choice-list" aria-busy={pending !== null}>
        <legend className="visually-hidden">{t('language.current')}</legend>
        {LOCALES.map((id) => (
          <label key={id} className="choice" data-checked={id === (pending ?? locale)}>
            <input
              type="radio"
              name="zelvik-locale"
              value={id}
              checked={id === (pending ?? locale)}
              onChange={() => void choose(id)}
            />
            <span className="choice-name" lang={id}>
              {LOCALE_NAMES[id]}
            </span>
            <span className="choice-code">{id}</span>
          </label>
        ))}
      </fieldset>
      {failed && (
        <p className="notice notice-error" role="alert">
          {t('language.loadFailed')}
        </p>
      )}
    </div>
  );
}
