import { describe, expect, it } from 'vitest';
import {
  catWindowAddress,
  chatQuery,
  chatQueryNamesNothing,
  legalAddress,
  legalQuery,
  newTaskAddress,
  purrnestQuery,
  resolveRoute,
  sessionAddress,
  settingsAddress,
  settingsQuery,
  settingsQueryNamesTab,
} from './router';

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

// The forms links were kept and flows were written against; a change here breaks them.
describe('screen addresses', () => {
  const id = '0f8fad5b-d9cb-469f-a165-70867728950e';
  it.each([
    [sessionAddress(id), `/?session=${id}`],
    [sessionAddress(id, { switchToken: 'tok-1' }), `/?session=${id}&switch_token=tok-1`],
    [sessionAddress('a b&c=d/e+f#g?h'), '/?session=a%20b%26c%3Dd%2Fe%2Bf%23g%3Fh'],
    [sessionAddress('会话'), '/?session=%E4%BC%9A%E8%AF%9D'],
    [newTaskAddress(id), `/?new_task=${id}`],
    [newTaskAddress('x&session=y'), '/?new_task=x%26session%3Dy'],
    [settingsAddress(), '/settings'],
    [settingsAddress('models'), '/settings?tab=models'],
    [settingsAddress('providers', { focus: 'add' }), '/settings?tab=providers&focus=add'],
    [settingsAddress('providers', { focus: 'p 1&tab=x' }), '/settings?tab=providers&focus=p%201%26tab%3Dx'],
    [settingsAddress('characters', { focus: 'role-bot' }), '/settings?tab=characters&focus=role-bot'],
    [settingsAddress('config', { sub: 'approval' }), '/settings?tab=config&sub=approval'],
    [legalAddress('privacy'), '/legal?tab=privacy'],
    [legalAddress('terms'), '/legal?tab=terms'],
    // The shell's own route for a cat window, percent-encoded the same way.
    [catWindowAddress('a b/c&d-1'), '/purrnest?cat_id=a%20b%2Fc%26d-1'],
  ])('%s', (built, expected) => {
    expect(built).toBe(expected);
  });

  it.each(['plain', 'a b&c=d', '50%+1', '#top?x', ' padded ', '会话/一'])('%j comes back as it went out', (word) => {
    const search = (to: string) => to.slice(to.indexOf('?'));
    expect(chatQuery(search(sessionAddress(word, { switchToken: word })))).toEqual({ session: word, newTask: null, switchToken: word });
    expect(chatQuery(search(newTaskAddress(word))).newTask).toBe(word);
    expect(settingsQuery(search(settingsAddress('providers', { focus: word }))).focus).toBe(word.trim());
    expect(purrnestQuery(search(catWindowAddress(word))).catId).toBe(word);
  });
});

describe('screen queries', () => {
  it.each([
    ['', { session: null, newTask: null, switchToken: null }, true],
    ['?session=', { session: '', newTask: null, switchToken: null }, true],
    ['?session=s1&switch_token=t', { session: 's1', newTask: null, switchToken: 't' }, false],
    ['?new_task=n1', { session: null, newTask: 'n1', switchToken: null }, false],
    ['?new_task=&session=s1', { session: 's1', newTask: '', switchToken: null }, false],
  ])('chat %j', (search, query, namesNothing) => {
    expect(chatQuery(search)).toEqual(query);
    expect(chatQueryNamesNothing(search)).toBe(namesNothing);
  });

  it.each([
    ['', { tab: null, focus: null, sub: null }],
    ['?tab=providers&focus=%20p1%20', { tab: 'providers', focus: 'p1', sub: null }],
    ['?section=remote', { tab: 'remote', focus: null, sub: null }],
    ['?section=remote&tab=plugins', { tab: 'plugins', focus: null, sub: null }],
    ['?tab=config&sub=%20%20&focus=', { tab: 'config', focus: null, sub: null }],
    ['?tab=config&sub=+approval+', { tab: 'config', focus: null, sub: 'approval' }],
  ])('settings %j', (search, query) => {
    expect(settingsQuery(search)).toEqual(query);
  });

  it.each([
    ['?tab=models', true],
    ['?tab=models&focus=x', true],
    ['?tab=roles', false],
    ['?section=models', false],
    ['?tab=models&section=models', false],
    ['', false],
  ])('settings %j names the tab word models: %s', (search, names) => {
    expect(settingsQueryNamesTab(search, 'models')).toBe(names);
  });

  it.each([
    ['?tab=terms', 'terms'],
    ['?tab=%20TERMS%20', 'terms'],
    ['?tab=privacy', 'privacy'],
    ['?tab=cookies', 'privacy'],
    ['', 'privacy'],
  ])('legal %j', (search, tab) => {
    expect(legalQuery(search)).toEqual({ tab });
  });

  it.each([
    ['?cat_id=a%20b%2Fc%26d-1', 'a b/c&d-1'],
    ['?cat_id=', ''],
    ['', ''],
  ])('cat window %j', (search, catId) => {
    expect(purrnestQuery(search)).toEqual({ catId });
  });
});
