#!/usr/bin/env node
// Our model client and each provider's official SDK read the same recorded bytes, served by the
// fixture server in 5-7 byte pieces; both readings must agree on the text, the reasoning, the tool
// calls (names, ids where the provider gives them, parsed arguments), the finish reason and the
// token counts. A broken stream (an error inside it, or one cut off) must make our call fail.
//
//   node crosscheck.mjs --probe path/to/zelvik_llm_probe [--fixtures DIR] [--only name,name]
//
// Exits non-zero with the differences of every disagreeing fixture.

import { isDeepStrictEqual } from 'node:util';
import path from 'node:path';
import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';
import { GoogleGenAI } from '@google/genai';

import { startProviderServer } from '../fixtures/provider_server.mjs';
import { fixturesDir, options, pool, runProbe } from './common.mjs';

const opt = options(process.argv.slice(2), ['probe', 'fixtures', 'only']);
if (!opt.probe) {
  console.error('crosscheck: --probe is required');
  process.exit(2);
}

// kind: 'stream' (both sides stream), 'whole' (both sides make one blocking call), or
// 'whole_via_stream' (our streamed call on a protocol that we answer with one blocking call).
// broken: the stream is faulty, and both our call and the SDK must fail on it; `errorHas` is a
// text our error must quote from the provider.
const cases = [
  { fixture: 'openai_text', protocol: 'openai', kind: 'stream' },
  { fixture: 'openai_reasoning', protocol: 'openai', kind: 'stream' },
  { fixture: 'openai_tools', protocol: 'openai', kind: 'stream' },
  { fixture: 'openai_crlf', protocol: 'openai', kind: 'stream' },
  // The SDK throws an APIError on the payload's error object.
  { fixture: 'openai_error', protocol: 'openai', kind: 'stream', broken: true, errorHas: 'The server had an error' },
  // The SDK refuses the choice without a finish_reason ("missing finish_reason for choice 0").
  { fixture: 'openai_truncated', protocol: 'openai', kind: 'stream', broken: true },
  { fixture: 'anthropic_text', protocol: 'anthropic', kind: 'stream' },
  { fixture: 'anthropic_thinking_tools', protocol: 'anthropic', kind: 'stream' },
  { fixture: 'anthropic_crlf', protocol: 'anthropic', kind: 'stream' },
  // The SDK throws an APIError on "event: error".
  { fixture: 'anthropic_error', protocol: 'anthropic', kind: 'stream', broken: true, errorHas: 'Overloaded' },
  // Without message_stop the SDK has no final message ("stream ended without producing a Message").
  { fixture: 'anthropic_truncated', protocol: 'anthropic', kind: 'stream', broken: true },
  { fixture: 'gemini_text', protocol: 'gemini', kind: 'stream' },
  { fixture: 'gemini_thinking_tools', protocol: 'gemini', kind: 'stream' },
  { fixture: 'gemini_crlf', protocol: 'gemini', kind: 'stream' },
  // The SDK throws an ApiError for an error object with an HTTP code in a data line.
  { fixture: 'gemini_error', protocol: 'gemini', kind: 'stream', broken: true, errorHas: 'The model is overloaded' },
  // The SDK throws "Incomplete JSON segment at the end" for the unterminated last event.
  { fixture: 'gemini_truncated', protocol: 'gemini', kind: 'stream', broken: true },
  { fixture: 'openai_whole', protocol: 'openai', kind: 'whole' },
  { fixture: 'responses_whole', protocol: 'openai_response', kind: 'whole' },
  { fixture: 'responses_whole', protocol: 'openai_response', kind: 'whole_via_stream' },
  { fixture: 'anthropic_whole', protocol: 'anthropic', kind: 'whole' },
  { fixture: 'gemini_whole', protocol: 'gemini', kind: 'whole' },
];

// The provider's finish word in our vocabulary (the probe prints stop, length, tool_calls, other:<word>).
const finishOf = {
  openai: (w) => ({ stop: 'stop', length: 'length', tool_calls: 'tool_calls', function_call: 'tool_calls' })[w] ?? `other:${w}`,
  anthropic: (w) => ({ end_turn: 'stop', max_tokens: 'length', tool_use: 'tool_calls' })[w] ?? `other:${w}`,
  gemini: (w, calls) => (w == null ? (calls ? 'tool_calls' : 'stop') : ({ STOP: 'stop', MAX_TOKENS: 'length' })[w] ?? `other:${w}`),
};

const MODEL = 'm-1';
const ASK = [{ role: 'user', content: '你好' }];

function parsedArgs(text) {
  try {
    return JSON.parse(text);
  } catch {
    return { unparsable: text };
  }
}

// ---- the SDKs' readings ------------------------------------------------------------------------

async function sdkOpenAiStream(base) {
  const client = new OpenAI({ apiKey: 'sk-dummy', baseURL: base, maxRetries: 0, logLevel: 'off' });
  const stream = client.chat.completions.stream({ model: MODEL, messages: ASK });
  // The final completion keeps only the last piece of a non-standard delta key such as
  // reasoning_content, so the reasoning is gathered from the chunks the SDK parsed.
  let reasoning = '';
  stream.on('chunk', (chunk) => {
    const piece = chunk.choices?.find((c) => c.index === 0)?.delta?.reasoning_content;
    if (typeof piece === 'string') reasoning += piece;
  });
  const done = await stream.finalChatCompletion();
  const choice = done.choices[0];
  const calls = choice.message.tool_calls ?? [];
  return {
    content: choice.message.content ?? '',
    reasoning,
    tool_calls: calls.map((c) => ({ id: c.id, name: c.function.name, arguments: parsedArgs(c.function.arguments) })),
    finish_reason: finishOf.openai(choice.finish_reason),
    usage: { prompt_tokens: done.usage?.prompt_tokens ?? null, completion_tokens: done.usage?.completion_tokens ?? null },
  };
}

async function sdkAnthropicStream(base) {
  const client = new Anthropic({ apiKey: 'sk-ant-dummy', baseURL: base, maxRetries: 0, logLevel: 'off' });
  const m = await client.messages.stream({ model: MODEL, max_tokens: 1024, messages: ASK }).finalMessage();
  const of = (type) => m.content.filter((b) => b.type === type);
  return {
    content: of('text').map((b) => b.text).join(''),
    reasoning: of('thinking').map((b) => b.thinking).join(''),
    tool_calls: of('tool_use').map((b) => ({ id: b.id, name: b.name, arguments: b.input })),
    finish_reason: finishOf.anthropic(m.stop_reason),
    usage: { prompt_tokens: m.usage.input_tokens ?? null, completion_tokens: m.usage.output_tokens ?? null },
    thinking_blocks: m.content
      .filter((b) => b.type === 'thinking' || b.type === 'redacted_thinking')
      .map((b) => (b.type === 'thinking' ? { thinking: b.thinking, signature: b.signature } : { data: b.data })),
  };
}

function gemini(base) {
  return new GoogleGenAI({ apiKey: 'dummy', httpOptions: { baseUrl: base, retryOptions: { attempts: 1 } } });
}

async function sdkGeminiStream(base) {
  const stream = await gemini(base).models.generateContentStream({ model: MODEL, contents: '你好' });
  const out = { content: '', reasoning: '', tool_calls: [] };
  let finish = null;
  const usage = { prompt_tokens: null, completion_tokens: null };
  for await (const chunk of stream) {
    if (chunk.usageMetadata?.promptTokenCount != null) usage.prompt_tokens = chunk.usageMetadata.promptTokenCount;
    if (chunk.usageMetadata?.candidatesTokenCount != null) usage.completion_tokens = chunk.usageMetadata.candidatesTokenCount;
    const cand = chunk.candidates?.[0];
    if (!cand) continue;
    if (cand.finishReason) finish = cand.finishReason;
    for (const part of cand.content?.parts ?? []) {
      if (typeof part.text === 'string') {
        if (part.thought === true) out.reasoning += part.text;
        else out.content += part.text;
      }
      if (part.functionCall) {
        out.tool_calls.push({
          name: part.functionCall.name,
          arguments: part.functionCall.args ?? {},
          thought_signature: part.thoughtSignature ?? null,
        });
      }
    }
  }
  out.finish_reason = finishOf.gemini(finish, out.tool_calls.length > 0);
  out.usage = usage;
  return out;
}

async function sdkWhole(protocol, base) {
  switch (protocol) {
    case 'openai': {
      const client = new OpenAI({ apiKey: 'sk-dummy', baseURL: base, maxRetries: 0, logLevel: 'off' });
      const r = await client.chat.completions.create({ model: MODEL, messages: ASK });
      return {
        content: r.choices[0].message.content ?? '',
        model: r.model,
        usage: { prompt_tokens: r.usage?.prompt_tokens ?? null, completion_tokens: r.usage?.completion_tokens ?? null },
      };
    }
    case 'openai_response': {
      const client = new OpenAI({ apiKey: 'sk-dummy', baseURL: base, maxRetries: 0, logLevel: 'off' });
      const r = await client.responses.create({ model: MODEL, input: '你好' });
      return {
        content: r.output_text,
        model: r.model,
        usage: { prompt_tokens: r.usage?.input_tokens ?? null, completion_tokens: r.usage?.output_tokens ?? null },
      };
    }
    case 'anthropic': {
      const client = new Anthropic({ apiKey: 'sk-ant-dummy', baseURL: base, maxRetries: 0, logLevel: 'off' });
      const m = await client.messages.create({ model: MODEL, max_tokens: 1024, messages: ASK });
      return {
        content: m.content.filter((b) => b.type === 'text').map((b) => b.text).join(''),
        model: m.model,
        usage: { prompt_tokens: m.usage.input_tokens ?? null, completion_tokens: m.usage.output_tokens ?? null },
      };
    }
    case 'gemini': {
      const r = await gemini(base).models.generateContent({ model: MODEL, contents: '你好' });
      // Gemini replies carry no model id of the request; ours reports the one it asked for.
      return {
        content: r.text ?? '',
        model: MODEL,
        usage: {
          prompt_tokens: r.usageMetadata?.promptTokenCount ?? null,
          completion_tokens: r.usageMetadata?.candidatesTokenCount ?? null,
        },
      };
    }
  }
  throw new Error(`no whole-reply reader for ${protocol}`);
}

function sdkRead(c, base) {
  if (c.kind !== 'stream') return sdkWhole(c.protocol, base);
  return { openai: sdkOpenAiStream, anthropic: sdkAnthropicStream, gemini: sdkGeminiStream }[c.protocol](base);
}

// ---- our reading, put in the SDK reading's shape --------------------------------------------------

function ourView(c, probed) {
  if (c.kind === 'whole') return { content: probed.content, model: probed.model, usage: probed.usage };
  if (c.kind === 'whole_via_stream') {
    // A Responses turn is one blocking call handed over as a single piece, finishing with Stop.
    return { content: probed.content, tool_calls: probed.tool_calls, finish_reason: probed.finish_reason, usage: probed.usage };
  }
  const view = {
    content: probed.content,
    reasoning: probed.reasoning,
    tool_calls: probed.tool_calls.map((t) => {
      const call = { name: t.name, arguments: parsedArgs(t.arguments) };
      // Gemini gives no call ids (we make our own); it gives thought signatures instead.
      if (c.protocol === 'gemini') call.thought_signature = t.thought_signature;
      else call.id = t.id;
      return call;
    }),
    finish_reason: probed.finish_reason,
    usage: probed.usage,
  };
  if (c.protocol === 'anthropic') {
    view.thinking_blocks = probed.thinking_blocks.map((b) =>
      b.redacted ? { data: b.data } : { thinking: b.thinking, signature: b.signature },
    );
  }
  return view;
}

function sdkViewFor(c, read) {
  if (c.kind !== 'whole_via_stream') return read;
  return { content: read.content, tool_calls: [], finish_reason: 'stop', usage: read.usage };
}

function diff(ours, sdk) {
  const lines = [];
  for (const key of new Set([...Object.keys(ours), ...Object.keys(sdk)])) {
    if (!isDeepStrictEqual(ours[key], sdk[key])) {
      lines.push(`    ${key}:\n      ours: ${JSON.stringify(ours[key])}\n      sdk:  ${JSON.stringify(sdk[key])}`);
    }
  }
  return lines;
}

// ---- run ------------------------------------------------------------------------------------------

const only = opt.only ? new Set(opt.only.split(',')) : null;
const selected = cases.filter((c) => !only || only.has(c.fixture));
const server = await startProviderServer({ dir: opt.fixtures ? path.resolve(opt.fixtures) : fixturesDir });

async function check(c) {
  const base = server.url(c.fixture);
  const label = `${c.fixture} (${c.protocol}, ${c.kind})`;
  const mode = c.kind === 'whole' ? 'blocking' : 'stream';
  const [probed, read] = await Promise.all([
    runProbe(opt.probe, { protocol: c.protocol, base, mode, model: MODEL }),
    sdkRead(c, base).then(
      (r) => ({ ok: r }),
      (e) => ({ error: `${e?.constructor?.name ?? 'Error'}: ${e?.message ?? e}` }),
    ),
  ]);
  const problems = [];
  if (c.broken) {
    if (probed.error === undefined) {
      problems.push(`    ours accepted a broken stream as a reply: ${JSON.stringify(probed)}`);
    } else if (c.errorHas && !probed.error.includes(c.errorHas)) {
      problems.push(`    our error does not quote the provider's "${c.errorHas}": ${probed.error}`);
    }
    // Every SDK refuses each of these fixtures (see the comments at the cases): should one start
    // accepting it, the fixture no longer shows what it was made for.
    if (!read.error) problems.push(`    the SDK accepted the broken stream: ${JSON.stringify(read.ok)}`);
    const sdkSide = read.error ? `sdk failed too (${read.error.split('\n')[0].slice(0, 120)})` : 'sdk accepted it';
    return { label, problems, note: `ours: ${probed.error ?? 'accepted'}; ${sdkSide}` };
  }
  if (read.error) problems.push(`    the SDK could not read the fixture: ${read.error}`);
  if (probed.error !== undefined) problems.push(`    ours failed: ${probed.error}`);
  if (problems.length === 0) {
    if (c.kind !== 'whole' && probed.callbacks_match !== true) {
      problems.push('    our on_text / on_reasoning pieces do not add up to the reply');
    }
    problems.push(...diff(ourView(c, probed), sdkViewFor(c, read.ok)));
  }
  return { label, problems };
}

let results;
try {
  results = await pool(selected, 4, async (c) => {
    try {
      return await check(c);
    } catch (e) {
      return { label: `${c.fixture} (${c.protocol}, ${c.kind})`, problems: [`    ${e.message}`] };
    }
  });
} finally {
  await server.close();
}

let failed = 0;
for (const r of results) {
  if (r.problems.length === 0) {
    console.log(`ok    ${r.label}${r.note ? `: ${r.note}` : ''}`);
  } else {
    failed++;
    console.log(`FAIL  ${r.label}${r.note ? `: ${r.note}` : ''}\n${r.problems.join('\n')}`);
  }
}
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed === 0 && results.length > 0 ? 0 : 1);
