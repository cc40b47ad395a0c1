import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CONFIG_AUTOSAVE_MS, createAutosave } from './autosave';

interface Form {
  name: string;
  rules: string[];
}

// Like the configuration form: trimmed texts, blank and repeated lines dropped.
const normalize = (f: Form): Form => ({
  name: f.name.trim(),
  rules: [...new Set(f.rules.map((r) => r.trim()).filter((r) => r !== ''))],
});

const saved: Form = { name: 'zelvik', rules: ['ls'] };

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('autosave', () => {
  it('restarts the delay on every edit and saves the last edit once', async () => {
    const save = vi.fn(async (_: Form) => undefined);
    const autosave = createAutosave({ delayMs: CONFIG_AUTOSAVE_MS, save, normalize, initial: saved });

    autosave.edit({ name: 'a', rules: ['ls'] });
    await vi.advanceTimersByTimeAsync(CONFIG_AUTOSAVE_MS - 1);
    autosave.edit({ name: 'ab', rules: ['ls'] });
    await vi.advanceTimersByTimeAsync(CONFIG_AUTOSAVE_MS - 1);
    expect(save).not.toHaveBeenCalled();

    await vi.advanceTimersByTimeAsync(1);
    expect(save).toHaveBeenCalledTimes(1);
    expect(save).toHaveBeenCalledWith({ name: 'ab', rules: ['ls'] });

    await vi.advanceTimersByTimeAsync(CONFIG_AUTOSAVE_MS * 3);
    await expect(autosave.flush()).resolves.toBe(false);
    expect(save).toHaveBeenCalledTimes(1);
  });

  it('sends nothing when the normalised form equals the last saved one', async () => {
    const save = vi.fn(async (_: Form) => undefined);
    const autosave = createAutosave({ delayMs: CONFIG_AUTOSAVE_MS, save, normalize, initial: saved });

    autosave.edit({ name: '  zelvik ', rules: ['ls', '', ' ls '] });
    await vi.advanceTimersByTimeAsync(CONFIG_AUTOSAVE_MS);
    autosave.edit({ name: 'changed', rules: ['ls'] });
    autosave.edit({ name: 'zelvik', rules: ['ls'] });
    await vi.advanceTimersByTimeAsync(CONFIG_AUTOSAVE_MS);
    expect(save).not.toHaveBeenCalled();
    expect(autosave.isDirty()).toBe(false);
  });

  it('sends the normalised form and reports it as saved', async () => {
    const save = vi.fn(async (_: Form) => undefined);
    const onSaved = vi.fn();
    const autosave = createAutosave({ delayMs: CONFIG_AUTOSAVE_MS, save, normalize, initial: saved, onSaved });
    autosave.edit({ name: ' new ', rules: ['git status', 'git status', ' ls'] });
    await expect(autosave.flush()).resolves.toBe(true);
    expect(save).toHaveBeenCalledWith({ name: 'new', rules: ['git status', 'ls'] });
    expect(onSaved).toHaveBeenCalledWith({ name: 'new', rules: ['git status', 'ls'] });
    // The explicit save cancelled the timer.
    await vi.advanceTimersByTimeAsync(CONFIG_AUTOSAVE_MS);
    expect(save).toHaveBeenCalledTimes(1);
  });

  it('keeps the edit unsaved after a failure so that the next attempt sends it', async () => {
    const save = vi.fn<(f: Form) => Promise<void>>().mockRejectedValueOnce(new Error('保存失败，请稍后再试'));
    save.mockResolvedValue(undefined);
    const onError = vi.fn();
    const autosave = createAutosave({ delayMs: CONFIG_AUTOSAVE_MS, save, normalize, initial: saved, onError });

    autosave.edit({ name: 'next', rules: [] });
    await vi.advanceTimersByTimeAsync(CONFIG_AUTOSAVE_MS);
    expect(onError).toHaveBeenCalledWith(new Error('保存失败，请稍后再试'));
    expect(autosave.isDirty()).toBe(true);

    await expect(autosave.flush()).resolves.toBe(true);
    expect(save).toHaveBeenCalledTimes(2);
    expect(save.mock.calls[1]![0]).toEqual({ name: 'next', rules: [] });
    expect(autosave.isDirty()).toBe(false);
  });

  it('runs saves one after another and compares each with the one before', async () => {
    let release: () => void = () => undefined;
    const save = vi.fn(
      (_: Form) =>
        new Promise<void>((resolve) => {
          release = resolve;
        }),
    );
    const autosave = createAutosave({ delayMs: CONFIG_AUTOSAVE_MS, save, normalize, initial: saved });

    autosave.edit({ name: 'one', rules: [] });
    await vi.advanceTimersByTimeAsync(CONFIG_AUTOSAVE_MS);
    expect(save).toHaveBeenCalledTimes(1);

    autosave.edit({ name: 'two', rules: [] });
    await vi.advanceTimersByTimeAsync(CONFIG_AUTOSAVE_MS);
    expect(save).toHaveBeenCalledTimes(1); // still waiting for the first

    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(save).toHaveBeenCalledTimes(2);
    expect(save.mock.calls[1]![0]).toEqual({ name: 'two', rules: [] });
    release();
    await vi.advanceTimersByTimeAsync(0);
    await expect(autosave.flush()).resolves.toBe(false);
  });

  it('adopts a reloaded payload as the saved state', async () => {
    const save = vi.fn(async (_: Form) => undefined);
    const autosave = createAutosave({ delayMs: CONFIG_AUTOSAVE_MS, save, normalize });
    autosave.edit({ name: 'pending', rules: [] });
    autosave.reset({ name: 'from core', rules: [] });
    await vi.advanceTimersByTimeAsync(CONFIG_AUTOSAVE_MS);
    expect(save).not.toHaveBeenCalled();
    autosave.edit({ name: 'from core ', rules: [] });
    await expect(autosave.flush()).resolves.toBe(false);
  });
});
