// Small form pieces shared by the provider, tier, configuration, pet-agent, network and memory
// screens: labelled fields, switches, number inputs and short-lived notices.

import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import {
  BASE_URL_EMPTY_TEXT,
  BASE_URL_INVALID_TEXT,
  BASE_URL_SCHEME_TEXT,
  NO_MODEL_TEXT,
  REQUIRED_FIELDS_TEXT,
} from '../../../lib/config/providers';
import { t, useI18n, type MessageKey } from '../../../lib/i18n';
import {
  BAD_REPLY_TEXT,
  DESKTOP_ONLY_TEXT,
  REQUEST_FAILED_TEXT,
  SERVER_UNREACHABLE_TEXT,
  TOKEN_REJECTED_TEXT,
} from '../../../lib/invoke';
import './settings-forms.css';

export const NOTICE_MS = 3000;

export interface Notice {
  text: string;
  kind: 'ok' | 'error';
}

/** A notice that goes away by itself after 3 s; a newer one replaces it. */
export function useNotice(): [Notice | null, (text: string, kind?: Notice['kind']) => void] {
  const [notice, setNotice] = useState<Notice | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  const show = useCallback((text: string, kind: Notice['kind'] = 'ok') => {
    if (timer.current !== null) clearTimeout(timer.current);
    setNotice({ text, kind });
    timer.current = setTimeout(() => {
      timer.current = null;
      setNotice(null);
    }, NOTICE_MS);
  }, []);
  return [notice, show];
}

// Texts that the page itself makes outside the settings screens (field checks, a transport that
// could not reach the core). They arrive here as plain strings, so they are looked up by their
// Chinese form; anything else (the core's own messages) is shown as it came.
const PAGE_TEXTS = new Map<string, MessageKey>([
  [REQUIRED_FIELDS_TEXT, 'form.check.requiredFields'],
  [NO_MODEL_TEXT, 'form.check.noModel'],
  [BASE_URL_EMPTY_TEXT, 'form.check.baseUrlEmpty'],
  [BASE_URL_INVALID_TEXT, 'form.check.baseUrlInvalid'],
  [BASE_URL_SCHEME_TEXT, 'form.check.baseUrlScheme'],
  [DESKTOP_ONLY_TEXT, 'form.transport.desktopOnly'],
  [REQUEST_FAILED_TEXT, 'form.transport.requestFailed'],
  [TOKEN_REJECTED_TEXT, 'form.transport.tokenRejected'],
  [SERVER_UNREACHABLE_TEXT, 'form.transport.unreachable'],
  [BAD_REPLY_TEXT, 'form.transport.badReply'],
]);

/** A message in the interface language when the page wrote it, else unchanged. */
export function shownText(text: string): string {
  const key = PAGE_TEXTS.get(text);
  return key ? t(key) : text;
}

export function NoticeLine({ notice }: { notice: Notice | null }) {
  useI18n();
  if (!notice) return null;
  return (
    <p className={`form-notice form-notice-${notice.kind}`} role={notice.kind === 'error' ? 'alert' : 'status'}>
      {shownText(notice.text)}
    </p>
  );
}

/** An error shown right where the user acted; it stays until the next try. */
export function InlineError({ text }: { text: string | null | undefined }) {
  useI18n();
  if (!text) return null;
  return (
    <p className="field-error" role="alert">
      {shownText(text)}
    </p>
  );
}

export function SectionHeader({ title, intro, children }: { title: string; intro?: ReactNode; children?: ReactNode }) {
  return (
    <header className="form-header">
      <div>
        <h1 className="section-title">{title}</h1>
        {intro && <p className="muted form-intro">{intro}</p>}
      </div>
      {children && <div className="form-header-actions">{children}</div>}
    </header>
  );
}

export function Card({ title, children, id, aside }: { title?: ReactNode; children: ReactNode; id?: string; aside?: ReactNode }) {
  return (
    <section className="form-card" id={id} data-card={id}>
      {(title || aside) && (
        <div className="form-card-head">
          {title && <h2 className="form-card-title">{title}</h2>}
          {aside}
        </div>
      )}
      {children}
    </section>
  );
}

export function Field({
  label,
  hint,
  error,
  children,
  wide,
}: {
  label: ReactNode;
  hint?: ReactNode;
  error?: string | null;
  children: ReactNode;
  wide?: boolean;
}) {
  return (
    <label className={`field${wide ? ' field-wide' : ''}${error ? ' field-invalid' : ''}`}>
      <span className="field-label">{label}</span>
      {children}
      {hint && <span className="field-hint">{hint}</span>}
      <InlineError text={error} />
    </label>
  );
}

export function Switch({
  label,
  hint,
  checked,
  onChange,
  disabled,
}: {
  label: ReactNode;
  hint?: ReactNode;
  checked: boolean;
  onChange: (next: boolean) => void;
  disabled?: boolean;
}) {
  return (
    <label className="switch-row">
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      <span className="switch-text">
        <span className="switch-label">{label}</span>
        {hint && <span className="field-hint">{hint}</span>}
      </span>
    </label>
  );
}

/** A number input whose emptied state is NaN, so the payload builder can keep the saved value. */
export function NumberInput({
  value,
  onChange,
  min,
  max,
  step,
  name,
}: {
  value: number;
  onChange: (next: number) => void;
  min?: number;
  max?: number;
  step?: number | 'any';
  name?: string;
}) {
  return (
    <input
      className="input input-number"
      type="number"
      name={name}
      value={Number.isFinite(value) ? value : ''}
      min={min}
      max={max}
      step={step}
      onChange={(e) => onChange(e.target.value === '' ? Number.NaN : Number(e.target.value))}
    />
  );
}
