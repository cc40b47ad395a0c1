import { describe, expect, it } from 'vitest';
import { resolveRoute } from './router';

describe('routes', () => {
  it.each([
    ['/', { view: 'chat' }],
    ['', { view: 'chat' }],
    ['/settings', { view: 'settings' }],
    ['/settings/', { view: 'settings' }],
    ['/legal', { view: 'legal' }],
    ['/purrnest', { view: 'purrnest' }],
    ['/purrnest-panel', { view: 'purrnest-panel' }],
    ['/remote', { redirect: '/settings?tab=remote' }],
    ['/plugins', { redirect: '/settings?tab=plugins' }],
    ['/tasks', { redirect: '/settings?tab=characters' }],
    ['/tasks/', { redirect: '/settings?tab=characters' }],
    ['/index.html', { redirect: '/' }],
    ['/settings/providers', { redirect: '/' }],
    ['/Settings', { redirect: '/' }],
    ['/no-such-view', { redirect: '/' }],
  ])('%s → %o', (path, route) => {
    expect(resolveRoute(path)).toEqual(route);
  });
});
