// What a flow's program finds in its fresh HOME: sessions written as the program stores them.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export interface SeedLine {
  role: 'user' | 'assistant';
  content: string;
}

// Session `i` of a list was written `i` minutes after the first: the highest is the newest.
const minute = (i: number) => new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString().replace('.000Z', '+00:00');

/** One finished session with its state and its message log. */
export function writeSession(home: string, id: string, title: string, i: number, lines: SeedLine[]) {
  const dir = join(home, '.zelvik/work/sessions', id);
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  writeFileSync(join(dir, 'state.json'), JSON.stringify({ id, state: 'Completed', title, updated_at: minute(i), message_count: lines.length }));
  writeFileSync(join(dir, 'messages.jsonl'), lines.map((l) => `${JSON.stringify({ ...l, timestamp: minute(i) })}\n`).join(''));
}

/** `count` sessions `<prefix>-000`… of a question and its answer each, with long titles. */
export function writeSessions(home: string, prefix: string, count: number) {
  for (let i = 0; i < count; i++)
    writeSession(home, `${prefix}-${String(i).padStart(3, '0')}`, `第 ${i} 个会话，标题写得相当长以便看它如何收起`, i, [
      { role: 'user', content: `问题 ${i}` },
      { role: 'assistant', content: `回答 ${i}` },
    ]);
}
