import { describe, expect, it } from 'vitest';
import { assistantMessage, type ChatMessage } from './turn';
import { nextWaitChange, waitLine } from './waitLines';

const START = Date.UTC(2026, 0, 5, 9, 0, 0);
const answer = (change: Partial<ChatMessage>): ChatMessage => ({ ...assistantMessage('r', new Date(START).toISOString()), ...change });

describe('the waiting lines of a running answer', () => {
  it.each([
    ['before its first text, under 10 s', {}, 9_999, { kind: 'waiting' }],
    ['before its first text, from 10 s: how long it has waited', {}, 10_000, { kind: 'waiting-long', seconds: 10 }],
    ['before its first text, 33 s in', {}, 33_400, { kind: 'waiting-long', seconds: 33 }],
    ['reasoning came 5 s ago: counted from it', { activityAt: START + 20_000 }, 25_000, { kind: 'waiting' }],
    ['streaming, 29.9 s since the last text', { stage: 'streaming', activityAt: START + 1_000 }, 30_900, null],
    ['streaming, 30 s since the last text', { stage: 'streaming', activityAt: START + 1_000 }, 31_000, { kind: 'stalled', seconds: 30 }],
    ['streaming, 150 s since the last text', { stage: 'streaming', activityAt: START + 1_000 }, 151_000, { kind: 'stalled', seconds: 150 }],
    ['a tool running says no waiting line of its own', { stage: 'tool', activityAt: START }, 100_000, null],
    ['a finished answer none', { stage: 'done', activityAt: START }, 100_000, null],
  ] as const)('%s', (_, change, after, line) => {
    expect(waitLine(answer(change as Partial<ChatMessage>), START + after)).toEqual(line);
  });
});

describe('when a waiting line next changes', () => {
  it.each([
    ['waiting, before 10 s: at 10 s', {}, 3_000, 10_000],
    ['waiting, at 10 s: at 11 s', {}, 10_000, 11_000],
    ['waiting, 12.5 s in: at 13 s', {}, 12_500, 13_000],
    ['streaming: 30 s after the last text', { stage: 'streaming', activityAt: START + 2_000 }, 5_000, 32_000],
    ['stalled: the next whole second since the last text', { stage: 'streaming', activityAt: START + 2_000 }, 40_100, 41_000],
    ['streaming before any stamp: never', { stage: 'streaming' }, 5_000, null],
    ['finished: never', { stage: 'done', activityAt: START }, 5_000, null],
  ] as const)('%s', (_, change, after, next) => {
    expect(nextWaitChange(answer(change as Partial<ChatMessage>), START + after)).toBe(next === null ? null : START + next);
  });
});
