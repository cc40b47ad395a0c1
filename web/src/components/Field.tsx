// Labelled fields and the inputs that go in them. Each input hands back its value, not the event.

import {
  useEffect,
  useState,
  type InputHTMLAttributes,
  type ReactNode,
  type SelectHTMLAttributes,
  type TextareaHTMLAttributes,
} from 'react';
import { useI18n } from '../lib/i18n';
import { InlineError } from './Notice';
import './forms.css';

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

type FieldFrame = { label: ReactNode; hint?: ReactNode; error?: string | null; wide?: boolean };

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

function inputClass(mono: boolean | undefined, extra: string | undefined): string {
  return `input${mono ? ' input-mono' : ''}${extra ? ` ${extra}` : ''}`;
}

type TextInputProps = Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange' | 'className'> & {
  value: string;
  onChange: (next: string) => void;
  /** Fixed-width text: keys, addresses, ids. */
  mono?: boolean;
  className?: string;
};

export function TextInput({ value, onChange, mono, className, ...rest }: TextInputProps) {
  return <input className={inputClass(mono, className)} {...rest} value={value} onChange={(e) => onChange(e.target.value)} />;
}

/**
 * A key or password field: hidden by default, with a button that shows what was typed so far.
 * Only the typed text can be shown; stored keys never reach the page. It hides again once emptied
 * (after a save), so the next key is not shown unasked.
 */
export function SecretInput({ value, onChange, className, ...rest }: Omit<TextInputProps, 'type' | 'mono'>) {
  const { t } = useI18n();
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (value === '') setShown(false);
  }, [value]);
  const label = shown ? t('form.secret.hide') : t('form.secret.show');
  return (
    <span className={`secret-input${className ? ` ${className}` : ''}`}>
      <TextInput
        mono
        autoComplete="off"
        spellCheck={false}
        {...rest}
        type={shown ? 'text' : 'password'}
        value={value}
        onChange={onChange}
      />
      <button
        type="button"
        className="btn btn-quiet btn-small secret-toggle"
        aria-pressed={shown}
        aria-label={label}
        title={label}
        onClick={() => setShown((on) => !on)}
      >
        {label}
      </button>
    </span>
  );
}

type TextAreaProps = Omit<TextareaHTMLAttributes<HTMLTextAreaElement>, 'value' | 'onChange' | 'className'> & {
  value: string;
  onChange: (next: string) => void;
  mono?: boolean;
  className?: string;
};

export function TextArea({ value, onChange, mono, className, ...rest }: TextAreaProps) {
  return <textarea className={inputClass(mono, className)} {...rest} value={value} onChange={(e) => onChange(e.target.value)} />;
}

type SelectProps = Omit<SelectHTMLAttributes<HTMLSelectElement>, 'value' | 'onChange' | 'className'> & {
  value: string | number;
  onChange: (next: string) => void;
  className?: string;
  children: ReactNode;
};

export function Select({ value, onChange, className, children, ...rest }: SelectProps) {
  return (
    <select className={inputClass(false, className)} {...rest} value={value} onChange={(e) => onChange(e.target.value)}>
      {children}
    </select>
  );
}

type NumberInputProps = {
  value: number;
  onChange: (next: number) => void;
  min?: number;
  max?: number;
  step?: number | 'any';
  name?: string;
};

/** A number input whose emptied state is NaN, so the payload builder can keep the saved value. */
export function NumberInput({ value, onChange, min, max, step, name }: NumberInputProps) {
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

export function TextField({ label, hint, error, wide, ...input }: FieldFrame & TextInputProps) {
  return (
    <Field label={label} hint={hint} error={error} wide={wide}>
      <TextInput {...input} />
    </Field>
  );
}

export function TextAreaField({ label, hint, error, wide, ...input }: FieldFrame & TextAreaProps) {
  return (
    <Field label={label} hint={hint} error={error} wide={wide}>
      <TextArea {...input} />
    </Field>
  );
}

export function NumberField({ label, hint, error, wide, ...input }: FieldFrame & NumberInputProps) {
  return (
    <Field label={label} hint={hint} error={error} wide={wide}>
      <NumberInput {...input} />
    </Field>
  );
}

/** A field's name, value and change handler, bound to one key of a record (the name is the key). */
export function bound<T, K extends keyof T & string>(record: T, key: K, set: (key: K, value: T[K]) => void) {
  return { name: key, value: record[key], onChange: (value: T[K]) => set(key, value) };
}
