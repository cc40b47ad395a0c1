import { describe, expect, it } from 'vitest';
import { liveAfterSnapshot, textRuns, type TurnEvent } from './observe';

const chunk = (text: string): TurnEvent => ({ name: 'chat-stream-chunk', payload: { request_id: 'r', chunk: text } });
const think = (text: string): TurnEvent => ({ name: 'chat-stream-thinking-chunk', payload: { chunk: text, request_id: 'r' } });
const call = (id: string): TurnEvent => ({ name: 'chat-stream-tool-call', payload: { request_id: 'r', call_id: id, name: 'run_command', arguments: '{}', requires_approval: true } });
const pending = (id: string, secs: number): TurnEvent => ({ name: 'chat-stream-tool-pending', payload: { request_id: 'r', call_id: id, timeout_secs: secs } });
const result = (id: string): TurnEvent => ({ name: 'chat-stream-tool-result', payload: { request_id: 'r', call_id: id, name: 'run_command', success: true, output: 'ok', error: null } });

describe('the live events after the core’s list of a turn', () => {
  // The list as the core keeps it (text runs merged), the live events the page got from the moment
  // it listened, and those that the list does not hold yet.
  const cases: [string, TurnEvent[], TurnEvent[], TurnEvent[]][] = [
    ['nothing came live', [chunk('你好')], [], []],
    ['the list was read before anything came', [chunk('你好')], [chunk('！'), call('c1')], [chunk('！'), call('c1')]],
    ['the last pieces of a run are in the list', [chunk('你好世界')], [chunk('世'), chunk('界'), chunk('。')], [chunk('。')]],
    ['the list ends past a card and a new run', [chunk('先'), call('c1'), chunk('再看')], [chunk('先'), call('c1'), chunk('再'), chunk('看'), result('c1')], [result('c1')]],
    ['an approval whose wait was counted again is the same', [call('c1'), pending('c1', 42)], [pending('c1', 60), chunk('x')], [chunk('x')]],
    ['a run of reasoning is not a run of answer text', [think('想'), chunk('答')], [chunk('想')], [chunk('想')]],
    ['a piece that only looks like the list’s end is kept', [chunk('啊啊')], [chunk('啊'), chunk('啊'), chunk('啊')], [chunk('啊')]],
  ];
  it.each(cases)('%s', (_, list, live, after) => {
    expect(liveAfterSnapshot(list, live)).toEqual(after);
  });

  it('merges consecutive pieces of one kind of text only', () => {
    expect(textRuns([chunk('a'), chunk('b'), think('c'), chunk('d'), call('c1'), chunk('e')]).map((e) => (e.payload as { chunk?: string }).chunk ?? e.name)).toEqual([
      'ab',
      'c',
      'd',
      'chat-stream-tool-call',
      'e',
    ]);
  });
});
