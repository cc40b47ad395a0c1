import { act } from 'react';
import { beforeAll, describe, expect, it } from 'vitest';
import { navigate } from '../../router';
import { flushPromises, mountAsync, until } from '../../lib/testing';
import SettingsView from './SettingsView';

let host: HTMLElement | null = null;

async function open(address: string) {
  window.history.replaceState(null, '', address);
  host = (await mountAsync(<SettingsView active />)).host;
  await settle();
}

// Waits until the lazily loaded section screen has replaced the loading text; each look lets the
// loaded module's promise land inside act(), where React draws what it brings.
async function settle() {
  await until(async () => {
    if (host!.querySelector('.settings-content h1')) return;
    await act(flushPromises);
    if (!host!.querySelector('.settings-content h1')) throw new Error('section screen did not load');
  });
}

async function go(address: string) {
  await act(async () => navigate(address));
  await settle();
}

const shown = () => host!.querySelector('[data-section]')?.getAttribute('data-section');
const heading = () => host!.querySelector('.settings-content h1')?.textContent;
const tab = () => new URLSearchParams(window.location.search).get('tab');

// Section screens load on demand; loading them first keeps their arrival inside act().
beforeAll(async () => {
  await Promise.all(Object.values(import.meta.glob('./sections/*.tsx')).map((load) => load()));
});

describe('settings frame', () => {
  it('opens the section an alias names and writes its tab word back', async () => {
    await open('/settings?tab=cron');
    expect(shown()).toBe('characters');
    expect(heading()).toBe('角色与定时任务');
    expect(tab()).toBe('characters');
  });

  it('reads `section` too and replaces it by `tab`', async () => {
    await open('/settings?section=usage&from=chat');
    expect(shown()).toBe('token_stats');
    expect(window.location.search).toBe('?from=chat&tab=token-stats');
  });

  it('opens the tier bindings for a missing or unknown word, then ignores unknown words', async () => {
    await open('/settings?tab=tasks');
    expect(shown()).toBe('roles');
    expect(tab()).toBe('models');

    await go('/settings?tab=plugins');
    expect(shown()).toBe('plugins');
    await go('/settings?tab=no-such-section');
    expect(shown()).toBe('plugins');
    expect(tab()).toBe('plugins');
    await go('/settings');
    expect(shown()).toBe('plugins');
    expect(tab()).toBe('plugins');
  });

  it('passes the config sub-page, `approval` by default', async () => {
    await open('/settings?tab=general');
    expect(host!.querySelector('[data-section="config"]')?.getAttribute('data-sub')).toBe('approval');
    await go('/settings?tab=config&sub=network');
    expect(host!.querySelector('[data-section="config"]')?.getAttribute('data-sub')).toBe('network');
  });

  it('selects a section from the list and focuses the search with the / key', async () => {
    await open('/settings');
    const item = host!.querySelector<HTMLAnchorElement>('[data-section-id="language"]')!;
    await act(async () => item.click());
    await settle();
    expect(shown()).toBe('language');
    expect(tab()).toBe('language');

    const search = host!.querySelector<HTMLInputElement>('input[type="search"]')!;
    await act(async () => {
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: '/', bubbles: true }));
    });
    expect(document.activeElement).toBe(search);
  });
});
