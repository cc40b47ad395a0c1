import { afterEach, describe, expect, it } from 'vitest';
import { globalConfigView } from '../../../lib/testing';
import type { UpdateGlobalConfigRequest } from '../../../lib/types/settings';
import { ALLOWED_COMMANDS_FIELD, GlobalConfigModel, type ConfigSaver } from './configStore';

// A core that keeps what it is sent; a save can be held open to edit while it is under way.
function core() {
  const saves: UpdateGlobalConfigRequest[] = [];
  let hold: Promise<void> | null = null;
  const saver: ConfigSaver = {
    async load() {
      return globalConfigView({ default_allowed_commands: ['ls'] });
    },
    async save(payload) {
      saves.push(payload);
      if (hold) await hold;
    },
  };
  const holdSaves = () => {
    let release = () => {};
    hold = new Promise<void>((done) => (release = done));
    return () => {
      hold = null;
      release();
    };
  };
  return { saver, saves, holdSaves };
}

const nextTask = () => new Promise((done) => setTimeout(done, 0));

afterEach(() => {
  document.body.innerHTML = '';
});

describe('the global configuration as one screen edits it', () => {
  it('keeps an edit made while a save was under way, and saves it next', async () => {
    const { saver, saves, holdSaves } = core();
    const model = new GlobalConfigModel(saver);
    await model.reload();
    model.update((f) => ({ ...f, max_steps: 10 }));
    const release = holdSaves();
    const first = model.saveNow();
    await nextTask();
    model.update((f) => ({ ...f, max_steps: 20 }));
    release();
    expect(await first).toBe(true);
    expect(model.state.form?.max_steps).toBe(20);
    expect(model.state.saveState).toBe('pending');
    expect(await model.saveNow()).toBe(true);
    expect(saves.map((s) => s.max_steps)).toEqual([10, 20]);
    expect(model.state.saveState).toBe('saved');
  });

  it('an edit back to what is stored has nothing to save', async () => {
    const { saver, saves } = core();
    const model = new GlobalConfigModel(saver);
    await model.reload();
    const steps = model.state.form!.max_steps;
    model.update((f) => ({ ...f, max_steps: steps + 1 }));
    expect(model.state.saveState).toBe('pending');
    model.update((f) => ({ ...f, max_steps: steps }));
    expect(model.state.saveState).toBe('saved');
    await model.saveNow();
    expect(saves).toEqual([]);
  });

  it('adopts the cleaned commands, into the field being typed in only once it loses the focus', async () => {
    const { saver } = core();
    const model = new GlobalConfigModel(saver);
    const unwatch = model.watchFocus();
    await model.reload();
    const field = document.createElement('textarea');
    field.name = ALLOWED_COMMANDS_FIELD;
    document.body.append(field);
    field.focus();
    model.update((f) => ({ ...f, allowed_commands_text: ' ls \n\ngit status\nls' }));
    await model.saveNow();
    expect(model.state.form?.allowed_commands_text).toBe(' ls \n\ngit status\nls');
    field.blur();
    await nextTask();
    expect(model.state.form?.allowed_commands_text).toBe('ls\ngit status');
    unwatch();
  });

  it('a secret is stored through its own save and never sent by the autosave after', async () => {
    const { saver, saves } = core();
    const model = new GlobalConfigModel(saver);
    await model.reload();
    expect(await model.saveSecret('tavily_api_key', 'tvly-new')).toBeNull();
    expect(model.state.secretsSet.tavily_api_key).toBe(true);
    model.update((f) => ({ ...f, max_steps: 7 }));
    await model.saveNow();
    expect(saves.map((s) => s.tavily_api_key)).toEqual(['tvly-new', '']);
  });
});
