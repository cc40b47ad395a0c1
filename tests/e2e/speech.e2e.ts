// The speech sections against the real `zelvik --serve` and fake vendors on 127.0.0.1: a TTS
// provider set up in the form previews its audio over the page channel (the played bytes are the
// ones the vendor sent, after a failed fallback candidate), secrets never come back to the page,
// and an ASR provider's connectivity test shows the server's challenge. Both screens are shot in
// the light and the dark theme.
import type { Page } from '@playwright/test';
import { expect, openApp, shotBothThemes, test, type Server } from './server';

const { startFakeVendors } = (await import('../fixtures/speech/fake_vendors.mjs')) as {
  startFakeVendors: (o?: { audio?: Buffer; pieces?: number }) => Promise<{
    requests: { method: string; path: string; query: Record<string, string>; body: string }[];
    url: (path: string) => string;
    close: () => Promise<void>;
  }>;
};

// Half a second of silence as MPEG-1 Layer III (128 kbit/s, 44.1 kHz, mono): frames of a header
// and zeros, which a decoder plays as silence, so the page's audio element really plays it.
const FRAME = Buffer.concat([Buffer.from([0xff, 0xfb, 0x90, 0xc0]), Buffer.alloc(417 - 4)]);
const AUDIO = Buffer.concat(Array.from({ length: 20 }, () => FRAME));
// Bytes no decoder takes: the preview says it could not play them.
const NOT_AUDIO = Buffer.from('ID3\u0004fake-mp3-bytes-for-the-preview');
let fake: Awaited<ReturnType<typeof startFakeVendors>>;
let server: Server;
const open = (page: Page, path: string) => openApp(page, server, path);

test.use({ serverOptions: { env: () => ({ ZELVIK_TTS_ALIYUN_TOKEN_URL: fake.url('/token/') }) }, firstRunDone: false });
test.beforeAll(async () => {
  fake = await startFakeVendors({ audio: AUDIO, pieces: 4 });
});
test.beforeAll(({ server: s }) => {
  server = s;
});

test.afterAll(async () => {
  await fake?.close();
});

test.describe('speech settings', () => {
  test.describe.configure({ mode: 'serial' });

  test('a TTS provider set up in the form previews the vendor’s bytes, streamed', async ({ page }) => {
    // The bytes handed to the audio element, read where the page makes its blob.
    await page.addInitScript(() => {
      const make = URL.createObjectURL.bind(URL);
      URL.createObjectURL = (obj: Blob | MediaSource) => {
        if (obj instanceof Blob) (window as unknown as { __previewBlob: Blob }).__previewBlob = obj;
        return make(obj);
      };
    });
    await open(page, '/settings?tab=tts');
    // One vendor card open at a time.
    await expect(page.locator('[data-tts-provider][data-open="true"]')).toHaveCount(1);
    // Nothing configured yet: the preview says so in one sentence, with the way to the first card.
    await page.locator('[data-action="preview"]').click();
    const unset = page.locator('[data-tts-preview-unset]');
    await expect(unset).toContainText('还没有配置任何语音合成服务。');
    await expect(page.locator('[data-tts-preview-result]')).toHaveCount(0);
    await shotBothThemes(page, 'speech-tts-unset', page.locator('#tts-preview'));
    await unset.getByRole('link').click();
    const opened = page.locator('[data-tts-provider][data-open="true"]');
    await expect(opened).toHaveCount(1);
    // Credential fields are labelled in words, not by their keys.
    await expect(opened.locator('.field-label, label').filter({ hasText: /_id|_key|_secret|_token/ })).toHaveCount(0);
    const openCard = async (card: typeof opened) => {
      if ((await card.getAttribute('data-open')) !== 'true') await card.locator('[data-action="open"]').click();
      await expect(card).toHaveAttribute('data-open', 'true');
      await expect(page.locator('[data-tts-provider][data-open="true"]')).toHaveCount(1);
    };
    // A provider that always fails, named as a fallback candidate by being enabled and configured.
    const volc = page.locator('[data-tts-provider="volcengine"]');
    await openCard(volc);
    await volc.locator('input[name="endpoint"]').fill(fake.url('/volc/api/v1/tts'));
    await volc.locator('input[name="credential-app_id"]').fill('volc-app');
    await volc.locator('input[name="credential-access_token"]').fill('volc-secret-token');
    await volc.locator('[data-action="save"]').click();
    await expect(volc.locator('.tag-ok').first()).toContainText('已配置');
    await volc.locator('[data-action="activate"]').click();

    const ali = page.locator('[data-tts-provider="aliyun"]');
    await openCard(ali);
    await expect(ali.locator('.field-label', { hasText: '访问密钥 ID（AccessKey ID）' })).toBeVisible();
    await expect(ali.locator('.tag').first()).toContainText('缺少 访问密钥 ID（AccessKey ID）');
    await ali.locator('input[name="endpoint"]').fill(fake.url('/ws/v1'));
    await ali.locator('input[name="credential-access_key_id"]').fill('LTAIe2ekey');
    await ali.locator('input[name="credential-access_key_secret"]').fill('ali-e2e-secret');
    await ali.locator('input[name="credential-app_key"]').fill('app-e2e');
    await ali.locator('[data-action="save"]').click();
    await expect(ali.locator('.tag-ok').first()).toContainText('已配置');
    await ali.locator('[data-action="validate"]').click();
    await expect(ali.locator('[data-tts-check]')).toHaveText('配置校验通过，可用于语音播报');

    // No secret comes back in any reply the page can read.
    const view = await page.evaluate(() => window.__zelvik!.invokeEnvelope('get_tts_settings', {}));
    const text = JSON.stringify(view);
    for (const secret of ['volc-secret-token', 'ali-e2e-secret', 'LTAIe2ekey']) expect(text).not.toContain(secret);
    await expect(ali.locator('input[name="credential-access_key_secret"]')).toHaveValue('');

    await page.locator('[data-action="preview"]').click();
    const result = page.locator('[data-tts-preview-result]');
    await expect(result).toContainText('语音合成成功（已从默认服务商回退到 阿里云智能语音交互）', { timeout: 30_000 });
    await expect(page.locator('[data-tts-audio]')).toHaveAttribute('src', /^blob:/);
    // The success was said once the audio element played.
    expect(await page.locator('[data-tts-audio]').evaluate((a: HTMLAudioElement) => a.played.length > 0 || !a.paused)).toBe(true);
    const played = await page.evaluate(async () => {
      const blob = (window as unknown as { __previewBlob: Blob }).__previewBlob;
      return { type: blob.type, bytes: [...new Uint8Array(await blob.arrayBuffer())] };
    });
    expect(played.type).toBe('audio/mpeg');
    expect(Buffer.from(played.bytes).equals(AUDIO)).toBe(true);
    const synth = fake.requests.filter((r) => r.path === '/stream/v1/tts');
    expect(synth.at(-1)!.query.text).toBe('你好，这是泽维克语音播报测试。');
    expect(fake.requests.filter((r) => r.path === '/volc/api/v1/tts').length).toBe(3); // retry count 2
    await shotBothThemes(page, 'speech-tts', page.locator('#tts-preview'));

    // The same provider answering bytes that are no audio: the preview says so, not 成功.
    const broken = await startFakeVendors({ audio: NOT_AUDIO, pieces: 2 });
    try {
      const moved = await page.evaluate(
        (endpoint) => window.__zelvik!.invokeEnvelope('update_tts_provider_cmd', { req: { provider_id: 'aliyun', endpoint } }),
        broken.url('/ws/v1'),
      );
      expect(moved.ok, String(moved.error)).toBe(true);
      await page.locator('[data-action="preview"]').click();
      await expect(result).toHaveAttribute('data-success', 'false', { timeout: 30_000 });
      // In the page's own words, naming the format, not the browser's media pipeline.
      await expect(result).toContainText('合成的音频无法播放：页面播放不了服务商返回的这段音频（audio/mpeg）');
      await expect(result).not.toContainText(/PipelineStatus|DEMUXER|MediaError/);
      await shotBothThemes(page, 'speech-tts-undecodable', page.locator('#tts-preview'));
    } finally {
      await broken.close();
    }
  });

  test('an ASR provider is configured from its template and its test shows the challenge', async ({ page }) => {
    await open(page, '/settings?tab=asr');
    await expect(page.getByText('还没有语音识别服务商')).toBeVisible();
    await page.locator('[data-action="new-asr"]').click();
    const editor = page.locator('#asr-editor');
    await editor.locator('select[name="vendor"]').selectOption('volcengine');
    await editor.locator('input[name="name"]').fill('本机 ASR');
    await editor.locator('input[name="mode-realtime"]').uncheck();
    await editor.locator('input[name="mode-file"]').uncheck();
    await editor.locator('input[name="endpoint-sentence"]').fill(fake.url('/asr/{app_id}/sentence'));
    await editor.locator('input[name="auth-app_id"]').fill('app-7');
    await editor.locator('input[name="auth-access_token"]').fill('asr-secret-token');
    await editor.locator('[data-action="save-asr"]').click();

    const card = page.locator('[data-asr-provider="volcengine_asr"]');
    await expect(card).toBeVisible();
    await expect(card.locator('.tag-ok').first()).toContainText('可用');
    const view = await page.evaluate(() => window.__zelvik!.invokeEnvelope('get_asr_settings', {}));
    expect(JSON.stringify(view)).not.toContain('asr-secret-token');
    expect(JSON.stringify(view)).toContain('"access_token":"********"');

    await card.locator('[data-action="test-asr"]').click();
    const result = card.locator('[data-asr-test-result]');
    await expect(result).toContainText('ASR 连通测试通过（服务端返回鉴权挑战）', { timeout: 30_000 });
    await expect(result).toContainText('状态码：401');
    await expect(result).toContainText(`endpoint：${fake.url('/asr/***/sentence')}`);
    expect(fake.requests.at(-1)!.path).toBe('/asr/app-7/sentence');
    await shotBothThemes(page, 'speech-asr', card);

    // Editing keeps the stored secret when its mask comes back unchanged.
    await card.locator('[data-action="edit-asr"]').click();
    await expect(editor.locator('input[name="auth-access_token"]')).toHaveValue('********');
    await editor.locator('[data-action="save-asr"]').click();
    await card.locator('[data-action="test-asr"]').click();
    await expect(card.locator('[data-asr-test-result]')).toContainText('鉴权挑战');
  });
});
