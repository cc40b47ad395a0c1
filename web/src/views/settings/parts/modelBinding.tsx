// Binding something to a model: the provider, protocol and model pickers of the tier and
// pet-agent cards and of the provider list, and the result of a connection test.

import type { SelectHTMLAttributes } from 'react';
import { readableCause, testFailureKind } from '../../../lib/config/connectionTest';
import { protocolLabel } from '../../../lib/config/providers';
import { useI18n } from '../../../lib/i18n';
import type { ConnectionTestResult } from '../../../lib/types/llm';
import type { ProviderSummary } from '../../../lib/types/settings';
import { ResultBox } from '../../../components/Notice';
import { Select, TextInput } from '../../../components/Field';

/** The providers to pick from; a stored id whose provider is gone stays shown as `goneLabel`. */
export function ProviderSelect({
  providers,
  value,
  onChange,
  noneLabel,
  goneLabel,
  name,
}: {
  providers: readonly ProviderSummary[];
  value: string;
  onChange: (id: string) => void;
  noneLabel: string;
  goneLabel: (id: string) => string;
  name?: string;
}) {
  const known = providers.some((p) => p.id === value);
  return (
    <Select name={name} value={value} onChange={onChange}>
      <option value="">{noneLabel}</option>
      {providers.map((p) => (
        <option key={p.id} value={p.id}>
          {p.name}
        </option>
      ))}
      {value !== '' && !known && <option value={value}>{goneLabel(value)}</option>}
    </Select>
  );
}

/** A protocol word from `words`, each shown by its display name. */
export function ProtocolSelect({
  words,
  value,
  onChange,
  ...rest
}: {
  words: readonly string[];
  value: string;
  onChange: (word: string) => void;
} & Omit<SelectHTMLAttributes<HTMLSelectElement>, 'value' | 'onChange' | 'className' | 'children'>) {
  return (
    <Select {...rest} value={value} onChange={onChange}>
      {words.map((p) => (
        <option key={p} value={p}>
          {protocolLabel(p)}
        </option>
      ))}
    </Select>
  );
}

/** A model id, typed or picked from the provider's models. */
export function ModelIdInput({
  listId,
  provider,
  value,
  onChange,
  name,
}: {
  listId: string;
  provider: ProviderSummary | undefined;
  value: string;
  onChange: (id: string) => void;
  name?: string;
}) {
  return (
    <>
      <TextInput mono name={name} list={listId} value={value} onChange={onChange} />
      <datalist id={listId}>{provider?.models.map((m) => <option key={m.id} value={m.id} />)}</datalist>
    </>
  );
}

/** A test's outcome; a failure says in one sentence what most likely went wrong, the raw cause below. */
export function TestResult({ result }: { result: ConnectionTestResult }) {
  const { t } = useI18n();
  const kind = result.success ? null : testFailureKind(result.error_detail);
  return (
    <ResultBox success={result.success} data-failure={kind ?? undefined}>
      <div className="result-title">{result.message}</div>
      {kind && <div className="result-advice">{t(`providers.testFailure.${kind}`)}</div>}
      {result.error_detail && <div className="mono result-detail">{readableCause(result.error_detail)}</div>}
      {result.error_detail && readableCause(result.error_detail) !== result.error_detail && (
        <details className="result-raw">
          <summary>{t('providers.testRaw')}</summary>
          <pre className="mono">{result.error_detail}</pre>
        </details>
      )}
    </ResultBox>
  );
}
