// Small pieces the tabs share: rarity badges, stat bars, a cat's face.

import type { ReactNode } from 'react';
import { useI18n, type MessageKey } from '../../lib/i18n';
import { retryCannotHelp } from '../../lib/invoke';
import { shownText } from '../../components/Notice';
import type { PurrnestCat } from '../../lib/types/purrnest';

export const RARITIES = ['common', 'uncommon', 'rare', 'epic', 'legendary', 'mythic'] as const;

export function RarityBadge({ rarity }: { rarity: string }) {
  const { t } = useI18n();
  const known = (RARITIES as readonly string[]).includes(rarity);
  return (
    <span className="purrnest-rarity" data-rarity={rarity}>
      {known ? t(`purrnest.rarity.${rarity}` as MessageKey) : rarity}
    </span>
  );
}

export function StatBar({ label, value, max = 100 }: { label: string; value: number; max?: number }) {
  const share = Math.max(0, Math.min(1, value / max));
  const level = share < 0.3 ? 'low' : share < 0.6 ? 'mid' : 'high';
  return (
    <div className="purrnest-stat" data-level={level}>
      <span className="purrnest-stat-label">{label}</span>
      <span
        className="purrnest-stat-track"
        role="meter"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={max}
        aria-valuenow={value}
      >
        <span className="purrnest-stat-fill" style={{ width: `${share * 100}%` }} />
      </span>
      <span className="purrnest-stat-value">{value}</span>
    </div>
  );
}

const FACES: Record<string, string> = { lazy: '😺', playful: '😸', curious: '🐱', gentle: '😽', wild: '😼' };

export function CatFace({ cat, size = 'md' }: { cat: PurrnestCat; size?: 'sm' | 'md' | 'lg' }) {
  return (
    <span className="purrnest-face" data-size={size} data-rarity={cat.rarity} aria-hidden="true">
      {cat.is_dead ? '👻' : (FACES[cat.personality] ?? '🐱')}
    </span>
  );
}

/** The illness ids a cat carries: none, one id, or a JSON list of ids. */
export function illnesses(cat: PurrnestCat): string[] {
  const raw = cat.illness?.trim() ?? '';
  if (raw === '') return [];
  if (raw.startsWith('[')) {
    try {
      const list: unknown = JSON.parse(raw);
      return Array.isArray(list) ? list.filter((x): x is string => typeof x === 'string') : [];
    } catch {
      return [raw];
    }
  }
  return [raw];
}

/** The worn decorations' item ids. */
export function decorations(cat: PurrnestCat): string[] {
  try {
    const list: unknown = JSON.parse(cat.equipped_decorations || '[]');
    return Array.isArray(list) ? list.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

export function LoadError({ text, onRetry }: { text: string; onRetry: () => void }) {
  const { t } = useI18n();
  return (
    <div className="purrnest-card purrnest-load-error" role="alert">
      <p>{shownText(text)}</p>
      {!retryCannotHelp(text) && (
        <button type="button" className="btn" onClick={onRetry}>
          {t('common.retry')}
        </button>
      )}
    </div>
  );
}

/** One task, challenge or achievement: its text, a progress bar, the count and its claim button. */
export function ProgressRow({
  title,
  desc,
  progress,
  target,
  claimed,
  ready,
  reward,
  claimLabel,
  claimedText,
  onClaim,
  bar = true,
  ...data
}: {
  title: ReactNode;
  desc: ReactNode;
  progress: number;
  target: number;
  claimed: boolean;
  ready: boolean;
  /** The button's text while it can still be claimed. */
  reward: string;
  claimLabel?: string;
  claimedText?: string;
  onClaim: () => void;
  bar?: boolean;
} & Record<`data-${string}`, string | boolean | undefined>) {
  const { t } = useI18n();
  return (
    <li className="purrnest-task" {...data}>
      <div className="purrnest-task-text">
        <strong>{title}</strong>
        <span className="muted">{desc}</span>
        {bar && (
          <span className="purrnest-progress" aria-hidden="true">
            <span style={{ width: `${Math.min(100, (progress / Math.max(1, target)) * 100)}%` }} />
          </span>
        )}
      </div>
      <span className="purrnest-task-count">
        {Math.min(progress, target)}/{target}
      </span>
      <button type="button" className="btn purrnest-claim" disabled={claimed || !ready} aria-label={claimLabel} onClick={onClaim}>
        {claimed ? (claimedText ?? t('purrnest.daily.claimed')) : reward}
      </button>
    </li>
  );
}
