import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fitScrollRegion } from './scrollRegion';

// jsdom lays nothing out: each region is given the sizes a browser would measure.
function region(html: string, size: { scrollWidth: number; clientWidth: number; scrollHeight?: number; clientHeight?: number }, style = 'overflow-x: auto; overflow-y: auto') {
  const el = document.createElement('pre');
  el.setAttribute('style', style);
  el.innerHTML = html;
  const { scrollHeight = 100, clientHeight = 100 } = size;
  for (const [k, v] of Object.entries({ ...size, scrollHeight, clientHeight })) Object.defineProperty(el, k, { configurable: true, value: v });
  document.body.append(el);
  return el;
}
const stop = (el: HTMLElement) => ({ tabindex: el.getAttribute('tabindex'), role: el.getAttribute('role'), label: el.getAttribute('aria-label') });
const NONE = { tabindex: null, role: null, label: null };

beforeEach(() => {
  vi.spyOn(Element.prototype, 'getClientRects').mockReturnValue([{}] as unknown as DOMRectList);
});
afterEach(() => {
  vi.restoreAllMocks();
  document.body.replaceChildren();
});

describe('fitScrollRegion', () => {
  it.each([
    ['wider than its frame', { scrollWidth: 900, clientWidth: 300 }, 'overflow-x: auto', { tabindex: '0', role: 'region', label: 'python 代码' }],
    ['taller than its frame', { scrollWidth: 300, clientWidth: 300, scrollHeight: 900, clientHeight: 200 }, 'overflow-y: auto', { tabindex: '0', role: 'region', label: 'python 代码' }],
    ['fitting', { scrollWidth: 300, clientWidth: 300 }, 'overflow-x: auto', NONE],
    ['a pixel over (a rounded fraction)', { scrollWidth: 301, clientWidth: 300 }, 'overflow-x: auto', NONE],
    ['cut, not scrolled', { scrollWidth: 900, clientWidth: 300 }, 'overflow-x: hidden', NONE],
  ])('%s: %j', (_what, size, style, expected) => {
    const el = region('x', size, style);
    fitScrollRegion(el, 'python 代码');
    expect(stop(el)).toEqual(expected);
  });

  it('takes nothing while a control of its own is reached by Tab', () => {
    const el = region('<a href="https://example.com">a link</a>', { scrollWidth: 900, clientWidth: 300 });
    fitScrollRegion(el, '表格');
    expect(stop(el)).toEqual(NONE);
  });

  it('gives back what it was given once it fits again, and leaves a stop of its own alone', () => {
    const el = region('x', { scrollWidth: 900, clientWidth: 300 });
    fitScrollRegion(el, 'Code');
    expect(el.tabIndex).toBe(0);
    Object.defineProperty(el, 'clientWidth', { configurable: true, value: 900 });
    fitScrollRegion(el, 'Code');
    expect(stop(el)).toEqual(NONE);

    const own = region('x', { scrollWidth: 900, clientWidth: 300 });
    own.tabIndex = -1;
    own.setAttribute('aria-label', 'its own');
    fitScrollRegion(own, 'Code');
    expect(stop(own)).toEqual({ tabindex: '-1', role: null, label: 'its own' });
  });
});
