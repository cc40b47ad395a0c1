// Short-lived notices and errors shown where the user acted. Texts the page writes itself are
// shown in the interface language; the core's own messages as they came.

import { useCallback, useEffect, useRef, useState, type HTMLAttributes, type ReactNode } from 'react';
import {
  BASE_URL_EMPTY_TEXT,
  BASE_URL_INVALID_TEXT,
  BASE_URL_SCHEME_TEXT,
  NO_MODEL_TEXT,
  REQUIRED_FIELDS_TEXT,
} from '../lib/config/providers';
import { EMPTY_CLIPBOARD_TEXT } from '../lib/clipboard';
import { t, useI18n, type MessageKey } from '../lib/i18n';
import {
  BAD_REPLY_TEXT,
  DESKTOP_ONLY_TEXT,
  REQUEST_FAILED_TEXT,
  SERVER_UNREACHABLE_TEXT,
  TOKEN_MISSING_TEXT,
  TOKEN_REJECTED_TEXT,
} from '../lib/invoke';
import './forms.css';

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
  [EMPTY_CLIPBOARD_TEXT, 'form.check.emptyText'],
  [DESKTOP_ONLY_TEXT, 'form.transport.desktopOnly'],
  [REQUEST_FAILED_TEXT, 'form.transport.requestFailed'],
  [TOKEN_REJECTED_TEXT, 'form.transport.tokenRejected'],
  [TOKEN_MISSING_TEXT, 'form.transport.tokenMissing'],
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

/** A notice together with the line that shows it, for a card that places the line itself. */
export function useLocalNotice() {
  const [notice, show] = useNotice();
  return { notice, show, line: <NoticeLine notice={notice} /> };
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

/** The outcome of a check or a test: green or red, with its text. */
export function ResultBox({
  success,
  children,
  ...rest
}: { success: boolean; children: ReactNode } & Omit<HTMLAttributes<HTMLDivElement>, 'className' | 'role'>) {
  return (
    <div className="result-box" data-success={success} role="status" {...rest}>
      {children}
    </div>
  );
}
