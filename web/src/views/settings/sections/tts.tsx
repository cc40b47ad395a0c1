import { useCallback, useEffect, useRef, useState } from 'react';
import { hasMessage, t, useI18n, type MessageKey } from '../../../lib/i18n';
import { useLayer } from '../../../lib/layers';
import { errorText } from '../../../lib/invoke';
import {
  getTtsSettings,
  initTtsProviders,
  setActiveTtsProvider,
  updateTtsProvider,
  validateTtsProvider,
} from '../../../lib/commands/speech';
import { DEFAULT_PREVIEW_TEXT, mediaErrorText, previewTts } from '../../../lib/speechPreview';
import type {
  TtsProviderFields,
  TtsProviderView,
  TtsSettingsView,
  TtsValidationResult,
  UpdateTtsProviderRequest,
} from '../../../lib/types/speech';
import type { SectionProps } from '../sectionProps';
import { ConfirmButton, RefreshButton } from '../../../components/Buttons';
import { Card, ItemCard, SectionHeader } from '../../../components/Card';
import { Field, NumberField, SecretInput, Select, Switch, TextArea, TextField } from '../../../components/Field';
import { InlineError, NoticeLine, ResultBox, useNotice } from '../../../components/Notice';

const FORMATS = ['mp3', 'wav', 'pcm', 'ogg', 'opus'] as const;

interface Draft extends TtsProviderFields {
  /** Typed credential values only: the stored ones are never shown. */
  credentials: Record<string, string>;
}

function draftOf(p: TtsProviderView): Draft {
  return {
    name: p.name,
    enabled: p.enabled,
    endpoint: p.endpoint,
    default_voice: p.default_voice,
    default_format: p.default_format,
    sample_rate: p.sample_rate,
    speed: p.speed,
    pitch: p.pitch,
    volume: p.volume,
    credentials: {},
  };
}

/** A credential field's label in words; a key of a vendor the page does not know stays as it is. */
export function credentialLabel(key: string): string {
  const k = `tts.credential.${key}` as MessageKey;
  return hasMessage(k) ? t(k) : key;
}

function ProviderCard({
  provider,
  active,
  open,
  chosen,
  onOpen,
  onSaved,
  onActivate,
}: {
  provider: TtsProviderView;
  active: boolean;
  /** One card is open at a time; the others show their head only. */
  open: boolean;
  /** The user opened this card (rather than it being the one open from the start). */
  chosen: boolean;
  onOpen: () => void;
  onSaved: (text: string) => void;
  onActivate: () => void;
}) {
  const { t } = useI18n();
  const [draft, setDraft] = useState<Draft>(() => draftOf(provider));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [check, setCheck] = useState<TtsValidationResult | null>(null);
  const set = <K extends keyof Draft>(key: K, value: Draft[K]) => setDraft((d) => ({ ...d, [key]: value }));
  // Opened by the user (its 设置, which goes while it is open, or the preview's link), the form
  // takes the focus, and gives it back to 设置 if it closes with the focus in it. The card open
  // from the start takes nothing.
  const openButton = useRef<HTMLButtonElement>(null);
  const body = useRef<HTMLDivElement>(null);
  useLayer(body, { returnTo: () => openButton.current }, open && chosen);
  // The stored entry as last put in the form. A reload after another card's save or activation
  // hands every card a new object: only a real change of this entry replaces what is typed here.
  const shown = useRef(JSON.stringify(provider));
  useEffect(() => {
    const stored = JSON.stringify(provider);
    if (stored === shown.current) return;
    shown.current = stored;
    setDraft(draftOf(provider));
  }, [provider]);

  const save = async () => {
    setBusy(true);
    setError(null);
    const { credentials, ...fields } = draft;
    const req: UpdateTtsProviderRequest = { provider_id: provider.id, ...fields };
    const typed = Object.fromEntries(Object.entries(credentials).filter(([, v]) => v.trim() !== ''));
    if (Object.keys(typed).length > 0) req.credentials = typed;
    const reply = await updateTtsProvider(req);
    setBusy(false);
    if (!reply.ok) return setError(reply.error);
    onSaved(t('tts.saved', { name: draft.name }));
  };

  const validate = async () => {
    setCheck(null);
    const reply = await validateTtsProvider(provider.id);
    if (!reply.ok || !reply.data) return setError(reply.error);
    setCheck(reply.data);
  };

  const status = provider.unreadable
    ? t('tts.unreadable')
    : provider.configured
      ? t('tts.configured')
      : t('tts.missing', { fields: provider.missing_auth_fields.map(credentialLabel).join('、') });

  return (
    <ItemCard
      title={provider.name}
      sub={provider.provider}
      aria-label={provider.name}
      data-tts-provider={provider.id}
      data-active={active}
      data-configured={provider.configured}
      data-open={open}
      id={`tts-card-${provider.id}`}
      aside={
        <span className="row-inline">
          {!open && (
            <button ref={openButton} type="button" className="btn btn-small" data-action="open" aria-expanded={false} onClick={onOpen}>
              {t('tts.openCard')}
            </button>
          )}
          <span className={`tag tag-long${provider.configured ? ' tag-ok' : ''}`}>{status}</span>
          {active ? (
            <span className="tag tag-ok">{t('tts.active')}</span>
          ) : (
            <button type="button" className="btn btn-small" data-action="activate" onClick={onActivate}>
              {t('tts.makeActive')}
            </button>
          )}
        </span>
      }
    >
      {open && (
      <div ref={body} className="tts-card-body">
      <div className="form-grid">
        <TextField label={t('tts.name')} value={draft.name} onChange={(v) => set('name', v)} />
        <TextField label={t('tts.endpoint')} mono value={draft.endpoint} onChange={(v) => set('endpoint', v)} name="endpoint" />
        <TextField label={t('tts.voice')} value={draft.default_voice} onChange={(v) => set('default_voice', v)} />
        <Field label={t('tts.format')}>
          <Select value={draft.default_format} onChange={(v) => set('default_format', v)}>
            {FORMATS.map((f) => (
              <option key={f} value={f}>
                {f}
              </option>
            ))}
          </Select>
        </Field>
        <NumberField label={t('tts.sampleRate')} min={8000} max={48000} step={1000} value={draft.sample_rate} onChange={(v) => set('sample_rate', v)} />
        <NumberField label={t('tts.speed')} min={0.1} max={3} step={0.1} value={draft.speed} onChange={(v) => set('speed', v)} />
        <NumberField label={t('tts.pitch')} min={0.1} max={3} step={0.1} value={draft.pitch} onChange={(v) => set('pitch', v)} />
        <NumberField label={t('tts.volume')} min={0} max={3} step={0.1} value={draft.volume} onChange={(v) => set('volume', v)} />
        {provider.required_auth_fields.map((key) => (
          <Field
            key={key}
            label={credentialLabel(key)}
            hint={provider.configured_auth_fields.includes(key) ? t('tts.credentialSet') : t('tts.credentialUnset')}
          >
            <SecretInput
              name={`credential-${key}`}
              value={draft.credentials[key] ?? ''}
              placeholder={provider.configured_auth_fields.includes(key) ? '********' : ''}
              onChange={(v) => set('credentials', { ...draft.credentials, [key]: v })}
            />
          </Field>
        ))}
      </div>
      <Switch label={t('tts.enabled')} checked={draft.enabled} onChange={(v) => set('enabled', v)} />
      <div className="form-actions">
        <button type="button" className="btn btn-primary" data-action="save" disabled={busy} onClick={() => void save()}>
          {t('tts.save')}
        </button>
        <button type="button" className="btn" data-action="validate" onClick={() => void validate()}>
          {t('tts.validate')}
        </button>
      </div>
      <InlineError text={error} />
      {check && (
        <ResultBox success={check.success} data-tts-check>
          {check.message}
        </ResultBox>
      )}
      </div>
      )}
    </ItemCard>
  );
}

function Preview({ providers, activeId, onOpenCard }: { providers: TtsProviderView[]; activeId: string; onOpenCard: (id: string) => void }) {
  const { t } = useI18n();
  const [text, setText] = useState(DEFAULT_PREVIEW_TEXT);
  const [running, setRunning] = useState(false);
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string } | null>(null);
  // Synthesised and handed to the audio element: success is said once it plays.
  const [played, setPlayed] = useState<{ message: string; mime: string; waiting: 'play' | 'click' } | null>(null);
  const [src, setSrc] = useState<string | null>(null);
  const audio = useRef<HTMLAudioElement>(null);
  useEffect(() => () => void (src && URL.revokeObjectURL(src)), [src]);
  // Played once the element for the new audio is in the page. Autoplay may be refused; the
  // controls stay there, and the success waits for the user's own play.
  useEffect(() => {
    if (!src) return;
    audio.current?.play().catch((err: unknown) => {
      if (err instanceof DOMException && err.name === 'NotAllowedError') setPlayed((p) => p && { ...p, waiting: 'click' });
    });
  }, [src]);

  // Nothing set up: one sentence and the way to the first card, no list of every vendor's fields.
  const [unset, setUnset] = useState(false);
  const first = providers.find((p) => p.id === activeId) ?? providers[0];
  const run = async () => {
    setUnset(false);
    if (!providers.some((p) => p.configured && p.enabled)) {
      setOutcome(null);
      setPlayed(null);
      setUnset(true);
      return;
    }
    setRunning(true);
    setOutcome(null);
    setPlayed(null);
    try {
      const active = providers.find((p) => p.id === activeId);
      const got = await previewTts({ text, retry_count: 2, enable_fallback: true }, active?.sample_rate ?? 24000);
      if (typeof got === 'string') return setOutcome({ ok: false, text: got || t('tts.previewFailed') });
      const url = URL.createObjectURL(new Blob([new Uint8Array(got.bytes)], { type: got.mime }));
      setSrc(url);
      setPlayed({ message: got.result.message, mime: got.mime, waiting: 'play' });
    } catch (err) {
      // Whatever goes wrong, the click ends with a text, never a button stuck in its busy state.
      setOutcome({ ok: false, text: errorText(err) });
    } finally {
      setRunning(false);
    }
  };

  return (
    <Card title={t('tts.preview')} id="tts-preview">
      <TextArea value={text} onChange={setText} rows={2} name="preview-text" aria-label={t('tts.preview')} />
      <div className="form-actions">
        <button type="button" className="btn btn-primary" data-action="preview" disabled={running || text.trim() === ''} onClick={() => void run()}>
          {running ? t('tts.previewing') : t('tts.previewStart')}
        </button>
      </div>
      {outcome && (
        <ResultBox success={outcome.ok} data-tts-preview-result>
          {outcome.text}
        </ResultBox>
      )}
      {unset && first && (
        <p className="field-error" role="alert" data-tts-preview-unset>
          {t('tts.previewUnset')}{' '}
          <a
            href={`#tts-card-${first.id}`}
            onClick={(e) => {
              e.preventDefault();
              onOpenCard(first.id);
            }}
          >
            {t('tts.previewUnsetLink', { name: first.name })}
          </a>
        </p>
      )}
      {played && !outcome && (
        <p className="field-hint" role="status" data-tts-preview-waiting>
          {played.waiting === 'click' ? t('tts.previewClickPlay') : t('tts.previewStarting')}
        </p>
      )}
      {src && (
        <audio
          ref={audio}
          controls
          src={src}
          data-tts-audio
          onPlaying={() => played && setOutcome({ ok: true, text: played.message })}
          onError={(e) => {
            const reason = mediaErrorText(e.currentTarget.error?.code, played?.mime ?? '');
            setOutcome({ ok: false, text: t('tts.playFailed', { reason }) });
          }}
        />
      )}
    </Card>
  );
}

export default function Section({ title }: SectionProps) {
  const { t } = useI18n();
  const [view, setView] = useState<TtsSettingsView | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [notice, showNotice] = useNotice();
  // The open card: the one chosen, else the default provider's, else the first.
  const [chosen, setChosen] = useState<string | null>(null);
  const openId = chosen ?? view?.active_provider_id ?? view?.providers[0]?.id ?? null;
  const openCard = (id: string) => {
    setChosen(id);
    requestAnimationFrame(() => document.getElementById(`tts-card-${id}`)?.scrollIntoView?.({ block: 'start' }));
  };

  const load = useCallback(async () => {
    const reply = await getTtsSettings();
    setError(reply.ok ? null : reply.error);
    if (reply.ok) setView(reply.data);
  }, []);
  useEffect(() => void load(), [load]);

  const reset = async () => {
    setBusy(true);
    const reply = await initTtsProviders();
    setBusy(false);
    if (!reply.ok) return setError(reply.error);
    setView(reply.data);
    showNotice(t('tts.resetDone'));
  };

  const activate = async (id: string) => {
    const reply = await setActiveTtsProvider(id);
    if (!reply.ok) return setError(reply.error);
    await load();
  };

  return (
    <div className="form-page" data-screen="tts">
      <SectionHeader title={title} intro={t('tts.intro')}>
        <RefreshButton onRefresh={load} />
      </SectionHeader>
      <NoticeLine notice={notice} />
      <InlineError text={error} />
      {view && <Preview providers={view.providers} activeId={view.active_provider_id} onOpenCard={openCard} />}
      {view?.providers.map((p) => (
        <ProviderCard
          key={p.id}
          provider={p}
          active={p.id === view.active_provider_id}
          open={p.id === openId}
          chosen={p.id === chosen}
          onOpen={() => setChosen(p.id)}
          onActivate={() => void activate(p.id)}
          onSaved={(text) => {
            showNotice(text);
            void load();
          }}
        />
      ))}
      {view && (
        <Card title={t('tts.resetTitle')}>
          <ConfirmButton label={t('tts.reset')} question={t('tts.resetQuestion')} confirmLabel={t('tts.reset')} busy={busy} onConfirm={() => void reset()} testId="tts-reset" />
        </Card>
      )}
    </div>
  );
}
