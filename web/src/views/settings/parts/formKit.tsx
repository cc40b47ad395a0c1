// Small form pieces shared by the provider, tier, configuration, pet-agent, network and memory
// screens: labelled fields, switches, number inputs and short-lived notices.

import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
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

export function NoticeLine({ notice }: { notice: Notice | null }) {
  if (!notice) return null;
  return (
    <p className={`form-notice form-notice-${notice.kind}`} role={notice.kind === 'error' ? 'alert' : 'status'}>
      {notice.text}
    </p>
  );
}

/** An error shown right where the user acted; it stays until the next try. */
export function InlineError({ text }: { text: string | null | undefined }) {
  if (!text) return null;
  return (
    <p className="field-error" role="alert">
      {text}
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
