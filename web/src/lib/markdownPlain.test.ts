import { expect, it } from 'vitest';
import { loadRenderer, renderMarkdown, rendererReady } from './markdown';

// The renderer is a chunk of its own, loaded on first use; until then the text stands plain and
// escaped, and afterwards the same call renders Markdown.
it('shows the text plain and escaped until the renderer has loaded', async () => {
  expect(rendererReady()).toBe(false);
  expect(renderMarkdown('**a** <b>x</b>\nb')).toBe('<p class="md-plain">**a** &lt;b&gt;x&lt;/b&gt;<br>b</p>');
  await loadRenderer();
  expect(renderMarkdown('**a**')).toContain('<strong>a</strong>');
});
