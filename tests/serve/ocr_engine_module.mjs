#!/usr/bin/env node
// The built-in OCR engine is a module of the program's own (zelvik-ocr.so beside it), loaded
// when the first image is read: a `zelvik --serve` that has answered its first command maps none
// of the engine's libraries (OpenCV, protobuf, tesseract, leptonica, BLAS); an image attached to
// a turn for a model without images is read through the module all the same, the model is sent
// its text, and the libraries are mapped from then on.
//
//   node ocr_engine_module.mjs --zelvik path/to/zelvik
//
// Exits non-zero with the first failed check.

import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { check, invoke, runScript, script, useFakeProvider, within } from '../fixtures/zelvik_serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const zelvik = args[args.indexOf('--zelvik') + 1] ?? path.resolve(here, '../../build/zelvik');

const ENGINE = /\/lib(opencv_[a-z]+|protobuf|tesseract|lept|blas|lapack|gfortran|tbb)\.so/;

function engineLibraries(pid) {
  const out = new Set();
  for (const line of readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')) {
    const file = line.trim().split(/\s+/)[5];
    if (file && ENGINE.test(file)) out.add(path.basename(file));
  }
  return [...out].sort();
}

await runScript({ prefix: 'zelvik-ocr-module-', provider: true }, async (ctx) => {
  const { dir: home, provider } = ctx;
  const app = await ctx.start([zelvik], { ...process.env, HOME: home, XDG_DATA_HOME: '', XDG_CONFIG_HOME: '', XDG_CACHE_HOME: '' });
  await useFakeProvider(app, provider, 'ocr');
  const atStart = engineLibraries(app.child.pid);
  check(atStart.length === 0, `no OCR engine library mapped before an image is read, found: ${atStart.join(' ')}`);

  // Two lines of text where the page keeps pasted pictures: an attachment from there needs no grant.
  const folder = path.join(home, '.zelvik', 'work', 'img', 'chat');
  mkdirSync(folder, { recursive: true });
  const image = path.join(folder, 'note.png');
  const drawn = spawnSync('convert', ['-size', '700x160', 'xc:white', '-font', '/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc',
    '-pointsize', '30', '-fill', 'black', '-annotate', '+30+60', '今天天气很好', '-annotate', '+30+120', 'Zelvik 2026', image]);
  check(drawn.status === 0, `ImageMagick drew the image: ${drawn.stderr}`);

  await script(provider, 'ocr', [{ text: '读到了', usage: { prompt: 20, completion: 3 } }]);
  const done = await within(120000, invoke(app, 'chat_assistant_stream', {
    req: { content: '图里写了什么？', mode: 'chat', session_id: 'ocr-session', request_id: 'ocr-1', attachments: [image] },
  }), 'the turn with the image');
  check(done.ok && done.data.reply === '读到了', `the turn: ${JSON.stringify(done)}`);
  const sent = provider.requests.filter((r) => r.path.startsWith('/s/ocr/')).at(-1);
  check(sent, 'the model was asked');
  const body = sent.body;
  check(body.includes('<image_ocr name=\\"note.png\\">') && body.includes('今天天气很好') && body.includes('Zelvik 2026'),
    `the model got the image's text:\n${body}`);
  const after = engineLibraries(app.child.pid);
  check(after.some((f) => f.startsWith('libopencv_dnn')) && after.some((f) => f.startsWith('libtesseract')),
    `the engine's libraries are mapped once it ran: ${after.join(' ')}`);
  console.log(`no engine library at start; after the first image: ${after.join(' ')}`);
});
