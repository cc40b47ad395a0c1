// Pieces shared by the screens that edit the global configuration.

import { useState, type ReactNode } from 'react';
import { SAVED_TEXT, type GlobalConfigState, type SecretKey } from './configStore';
import { Field, InlineError, NoticeLine, useNotice, type Notice } from './formKit';

/** The explicit save of a configuration screen, with its error where the user acted. */
export function SaveBar({
  config,
  extra,
  errorShownElsewhere,
}: {
  config: GlobalConfigState;
  extra?: ReactNode;
  /** The save error is already shown beside the field it concerns. */
  errorShownElsewhere?: boolean;
}) {
  const [notice, showNotice] = useNotice();
  const [busy, setBusy] = useState(false);
  const save = async () => {
    setBusy(true);
    const ok = await config.saveNow();
    setBusy(false);
    if (ok) showNotice(SAVED_TEXT);
  };
  return (
    <div className="form-actions save-bar">
      <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void save()}>
        保存
      </button>
      <span className="field-hint">修改会在停止输入后自动保存</span>
      {extra}
      <NoticeLine notice={notice} />
      <InlineError text={errorShownElsewhere ? null : config.saveError} />
    </div>
  );
}

/** A service key: write-only, never shown; saved on its own button. */
export function SecretField({
  config,
  name,
  label,
  hint,
  onNotice,
}: {
  config: GlobalConfigState;
  name: SecretKey;
  label: string;
  hint?: string;
  onNotice: (text: string, kind?: Notice['kind']) => void;
}) {
  const [value, setValue] = useState('');
  const [error, setError] = useState<string | null>(null);
  const isSet = config.secretsSet[name];
  const save = async () => {
    if (value.trim() === '') return setError('请输入新的密钥');
    const failed = await config.saveSecret(name, value);
    if (failed) return setError(failed);
    setError(null);
    setValue('');
    onNotice('密钥已保存');
  };
  const clear = async () => {
    const failed = await config.clearSecret(name);
    if (failed) return setError(failed);
    setError(null);
    setValue('');
    onNotice('密钥已清除');
  };
  return (
    <Field label={label} hint={hint ?? (isSet ? '已设置。留空则保留已保存的密钥。' : '未设置')} error={error} wide>
      <div className="row-inline">
        <input
          className="input input-mono"
          type="password"
          name={name}
          autoComplete="off"
          placeholder={isSet ? '已设置，输入新密钥可替换' : '粘贴密钥'}
          value={value}
          onChange={(e) => setValue(e.target.value)}
        />
        <button type="button" className="btn btn-small" onClick={() => void save()}>
          保存密钥
        </button>
        {isSet && (
          <button type="button" className="btn btn-quiet btn-small" onClick={() => void clear()}>
            清除
          </button>
        )}
      </div>
    </Field>
  );
}

export function ConfigLoading({ config }: { config: GlobalConfigState }) {
  if (config.loadError) {
    return (
      <div className="form-card">
        <InlineError text={config.loadError} />
        <div className="form-actions">
          <button type="button" className="btn" onClick={() => void config.reload()}>
            重试
          </button>
        </div>
      </div>
    );
  }
  return <p className="muted">加载中…</p>;
}

export function useLocalNotice() {
  const [notice, show] = useNotice();
  return { notice, show, line: <NoticeLine notice={notice} /> };
}
