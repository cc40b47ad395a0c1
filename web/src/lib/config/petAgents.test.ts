import { describe, expect, it } from 'vitest';
import type { PetAgentItem } from '../types/settings';
import { blankPet, normalizePetAgents, normalizeTaskType, normalizeTaskTypes } from './petAgents';

const pet = (over: Partial<PetAgentItem>): PetAgentItem => ({ ...blankPet(), id: 'p', name: 'Pet', ...over });

describe('pet agent task types', () => {
  it.each([
    ['Research', 'research'],
    ['  RESEARCH  ', 'research'],
    ['调研', 'research'],
    ['Code Review!!', 'code_review'],
    ['a  -  b', 'a_b'],
    ['__x__', 'x'],
    ['数据 整理', '数据_整理'],
    ['!!', ''],
    ['编程', 'coding'],
    ['plan', 'planning'],
  ])('%j becomes %j', (raw, type) => {
    expect(normalizeTaskType(raw)).toBe(type);
  });

  it('drops empties and repeats and keeps at most 12', () => {
    expect(normalizeTaskTypes(['Research', 'research', '调研', '', '  ', 'writing'])).toEqual(['research', 'writing']);
    const many = Array.from({ length: 14 }, (_, i) => `t${i}`);
    expect(normalizeTaskTypes(many)).toEqual(many.slice(0, 12));
  });

  it('trims texts, drops nameless agents and lower-cases the protocol', () => {
    const out = normalizePetAgents([
      pet({ id: ' fox ', name: ' 赤狐 ', model_protocol: ' OpenAI ', model_provider_id: ' p1 ', model_id: ' m ' }),
      pet({ id: 'blank', name: '   ' }),
      pet({ id: 'w', name: 'Writer', auto_route_task_types: ['Writing', '文案', 'x y'] }),
    ]);
    expect(out.map((p) => p.id)).toEqual(['fox', 'w']);
    expect(out[0]).toMatchObject({ name: '赤狐', model_protocol: 'openai', model_provider_id: 'p1', model_id: 'm' });
    expect(out[1]!.auto_route_task_types).toEqual(['writing', 'x_y']);
  });
});
