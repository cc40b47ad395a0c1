#!/usr/bin/env node
// The vendors' own signers (their official Node SDKs, pinned in package.json) and an independent
// Node crypto reading for iFlytek sign the same inputs as our speech code; every signature must
// agree. The ASR schema is read by Ajv's draft 2020-12 validator, and our endpoint check is held
// against Node's WHATWG URL reader.
//
//   node speech_signers.mjs --probe path/to/zelvik_speech_probe
//
// Exits non-zero with every disagreement.

import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import http from 'node:http';
import { createRequire } from 'node:module';
import { isDeepStrictEqual } from 'node:util';

import { options } from './common.mjs';

const require = createRequire(import.meta.url);
const Sign = require('tencentcloud-sdk-nodejs-common/tencentcloud/common/sign.js').default;
const RPCClient = require('@alicloud/pop-core').RPCClient;
const { AKSKSigner } = require('@huaweicloud/huaweicloud-sdk-core/auth/AKSKSigner.js');
const Ajv2020 = require('ajv/dist/2020').default;

const opt = options(process.argv.slice(2), ['probe']);
if (!opt.probe) {
  console.error('speech_signers: --probe is required');
  process.exit(2);
}

function probe(cases) {
  const out = execFileSync(opt.probe, [], { input: JSON.stringify({ cases }), maxBuffer: 16 << 20 });
  return JSON.parse(out.toString()).results;
}

const failures = [];
function expectEqual(what, ours, theirs) {
  if (!isDeepStrictEqual(ours, theirs)) failures.push(`${what}\n  ours:   ${JSON.stringify(ours)}\n  theirs: ${JSON.stringify(theirs)}`);
}

// ---- Tencent TC3-HMAC-SHA256: the SDK signs the host name as it stands in the address. ----
const tencentCases = [
  { name: 'chinese text', host: 'tts.tencentcloudapi.com', body: '{"Text":"你好，世界","VoiceType":101001}', timestamp: 1772600767 },
  { name: 'empty body', host: 'tts.tencentcloudapi.com', body: '', timestamp: 1700000000 },
  { name: 'near midnight', host: 'api.example.com', body: '{"a":1}', timestamp: 1772668799 },
].map((c) => ({ kind: 'tencent', secret_id: 'AKIDexample1234', secret_key: 'k3y/with+symbols=', ...c }));
const tencentOurs = probe(tencentCases);
tencentCases.forEach((c, i) => {
  const theirs = Sign.sign3({
    method: 'POST',
    url: `https://${c.host}/`,
    payload: Buffer.from(c.body, 'utf8'),
    timestamp: c.timestamp,
    service: 'tts',
    secretId: c.secret_id,
    secretKey: c.secret_key,
    headers: { 'Content-Type': 'application/json; charset=utf-8' },
  });
  expectEqual(`tencent ${c.name}`, tencentOurs[i].authorization, theirs);
  expectEqual(`tencent ${c.name} timestamp`, tencentOurs[i].timestamp, String(c.timestamp));
});

// ---- Huawei SDK-HMAC-SHA256: the SDK's canonical URI ends in "/"; Host is signed as sent. ----
const huaweiCases = [
  { name: 'default port', host: 'sis-ext.cn-north-4.myhuaweicloud.com', path: '/v1/proj1/tts', data: { config: { audio_format: 'mp3' }, text: '你好' } },
  { name: 'custom port', host: '127.0.0.1:8443', path: '/v1/p-2/tts', data: { text: 'a b' } },
];
const huaweiTheirs = huaweiCases.map((c) => {
  const headers = AKSKSigner.sign(
    { endpoint: `https://${c.host}${c.path}`, method: 'POST', headers: { 'Content-Type': 'application/json', host: c.host }, data: c.data, queryParams: {} },
    { getAk: () => 'HWAK0001', getSk: () => 'hw-secret' },
  );
  return { authorization: headers.Authorization, date: headers['X-Sdk-Date'] };
});
const huaweiOurs = probe(
  huaweiCases.map((c, i) => {
    const d = huaweiTheirs[i].date; // e.g. 20260304T050607Z
    const t = Date.UTC(+d.slice(0, 4), +d.slice(4, 6) - 1, +d.slice(6, 8), +d.slice(9, 11), +d.slice(11, 13), +d.slice(13, 15)) / 1000;
    return { kind: 'huawei', path: c.path, host: c.host, body: JSON.stringify(c.data), ak: 'HWAK0001', sk: 'hw-secret', timestamp: t };
  }),
);
huaweiCases.forEach((c, i) => expectEqual(`huawei ${c.name}`, huaweiOurs[i], huaweiTheirs[i]));

// ---- Alibaba POP RPC HMAC-SHA1 (CreateToken): the SDK's request, caught by a loopback recorder. ----
async function aliyunRecorded(accessKeyId, accessKeySecret) {
  let query = null;
  const server = http.createServer((req, res) => {
    query = new URL(req.url, 'http://127.0.0.1').searchParams;
    res.setHeader('Content-Type', 'application/json');
    res.end('{"Token":{"Id":"t"}}');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const client = new RPCClient({ accessKeyId, accessKeySecret, endpoint: `http://127.0.0.1:${server.address().port}`, apiVersion: '2019-02-28' });
  await client.request('CreateToken', { RegionId: 'cn-shanghai' }, { method: 'GET' });
  server.close();
  return Object.fromEntries(query.entries());
}
for (const [id, secret] of [
  ['LTAI5tExample', 'plainsecret'],
  ['LTAI5t中文', 'sécret+/=&~ x'],
  ['LTAIlong', 'x'.repeat(100)],
]) {
  const theirs = await aliyunRecorded(id, secret);
  const [ours] = probe([{ kind: 'aliyun', id, secret, timestamp: theirs.Timestamp, nonce: theirs.SignatureNonce }]);
  expectEqual(`aliyun ${id}`, ours.params, theirs);
}

// ---- iFlytek HMAC-SHA256 URL: no SDK on npm, so Node's crypto reads it independently. ----
function xfyunReading(apiKey, apiSecret, endpoint, seconds) {
  const url = new URL(endpoint);
  const date = new Date(seconds * 1000).toUTCString();
  const origin = `host: ${url.hostname}\ndate: ${date}\nGET ${url.pathname || '/v2/tts'} HTTP/1.1`;
  const signature = crypto.createHmac('sha256', apiSecret).update(origin).digest('base64');
  const auth = Buffer.from(`api_key="${apiKey}", algorithm="hmac-sha256", headers="host date request-line", signature="${signature}"`).toString('base64');
  const extra = new URLSearchParams({ authorization: auth, date, host: url.hostname }).toString();
  return { date, signature, query: url.search ? `${url.search.slice(1)}&${extra}` : extra };
}
const xfyunCases = [
  { api_key: 'xkey', api_secret: 'xsecret', endpoint: 'wss://tts-api.xfyun.cn/v2/tts', timestamp: 1772600767 },
  { api_key: 'k', api_secret: '密钥', endpoint: 'wss://tts-api.xfyun.cn:8443/custom?x=1', timestamp: 1704067199 },
].map((c) => ({ kind: 'xfyun', ...c }));
probe(xfyunCases).forEach((r, i) => {
  const c = xfyunCases[i];
  const theirs = xfyunReading(c.api_key, c.api_secret, c.endpoint, c.timestamp);
  const ours = new URL(r.url);
  expectEqual(`xfyun ${c.endpoint} query`, ours.search.slice(1), theirs.query);
  expectEqual(`xfyun ${c.endpoint} date`, ours.searchParams.get('date'), theirs.date);
});

// ---- The ASR schema under a draft 2020-12 validator. ----
const [{ schema }] = probe([{ kind: 'schema' }]);
const validate = new Ajv2020({ strict: false }).compile(schema);
const provider = (extra) => ({
  id: 'p', name: 'P', vendor: 'custom', enabled: true, supported_modes: ['realtime'], endpoints: {}, auth: {}, params: {}, headers: {}, ...extra,
});
const schemaCases = [
  { name: 'tencent without secret_key', doc: { version: 1, providers: [provider({ vendor: 'tencent', auth: { app_id: '1', secret_id: 's' } })] }, valid: false },
  { name: 'custom with empty auth', doc: { version: 1, providers: [provider({})] }, valid: true },
  { name: 'file twice', doc: { version: 1, providers: [provider({ supported_modes: ['file', 'file'] })] }, valid: false },
  { name: 'endpoint key not a mode', doc: { version: 1, providers: [provider({ endpoints: { bogus: 'https://x' } })] }, valid: false },
  { name: 'no active id', doc: { version: 1, providers: [] }, valid: true },
  { name: 'no providers', doc: { version: 1 }, valid: false },
  { name: 'version 0', doc: { version: 0, providers: [] }, valid: false },
];
for (const c of schemaCases) expectEqual(`schema: ${c.name}`, validate(c.doc), c.valid);

// ---- The endpoint check against Node's URL reader (absolute URL, scheme among the four). ----
const endpointTexts = ['https://a.example/x', 'HTTPS://A.example', ' https://a.example', 'a.example/x', 'ftp://a.example', 'wss://a.example:9/v1',
  'ws://127.0.0.1:8/', 'http://[::1]:80/', 'https://例子.测试/路径', 'https://a b.example/', 'mailto:x@y', ''];
probe(endpointTexts.map((text) => ({ kind: 'endpoint', text }))).forEach((r, i) => {
  const text = endpointTexts[i];
  let node;
  if (text === '') node = 'Endpoint 不能为空';
  else {
    try {
      const u = new URL(text);
      node = ['http:', 'https:', 'ws:', 'wss:'].includes(u.protocol) ? null : 'Endpoint 必须以 http(s):// 或 ws(s):// 开头';
    } catch {
      node = 'Endpoint 格式无效';
    }
  }
  expectEqual(`endpoint ${JSON.stringify(text)}`, r.error, node);
});

if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log(`speech signers agree: ${tencentCases.length} Tencent, ${huaweiCases.length} Huawei, 3 Alibaba, ${xfyunCases.length} iFlytek, ${schemaCases.length} schema, ${endpointTexts.length} endpoint cases`);
