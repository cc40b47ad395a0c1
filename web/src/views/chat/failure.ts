// What kind of failure a turn's error text tells of, read from the core's wording of a refused or
// unreachable model call ("… API 返回错误 (401 Unauthorized): …", "网络代理拒绝了请求（HTTP 403
// Forbidden）…", "请求 … API 失败: …"), so that the chat can say in a sentence of its own what
// failed and where to fix it: only the provider's own 401/403 speaks of the key.

export type FailureKind =
  | { kind: 'auth'; status: number }
  /** The network proxy refused the call itself: the provider was never asked. */
  | { kind: 'proxy'; status: number }
  | { kind: 'model-not-found' }
  | { kind: 'rate-limit' }
  | { kind: 'server'; status: number }
  | { kind: 'network' }
  /** The answer passed the core's bound and was stopped there; what came is kept. */
  | { kind: 'too-long'; mb: number };

// The core's words for a refusal the proxy made itself (a refused tunnel also reads so where the
// core quotes the HTTP library's text, as the proxy check does).
const PROXY_REFUSED = /网络代理拒绝了(?:请求|连接)（(?:HTTP|CONNECT) (\d{3})\b|CONNECT tunnel failed, response (\d{3})\b/;
const REFUSED = /API 返回错误 \((\d{3})\b/;
const BARE_STATUS = /\bHTTP (\d{3})\b/;
/** The core's line for an answer stopped at its bound ("回答超过 16 MB，已停止接收"). */
export const ANSWER_TOO_LONG = /回答超过 (\d+) MB，已停止接收/;
const UNREACHED = /(请求 .{1,40} API 失败|读取 .{1,40} (?:响应|流|错误响应)失败|创建网络客户端失败)/;

export function failureKind(error: string | null | undefined): FailureKind | null {
  if (!error) return null;
  const tooLong = ANSWER_TOO_LONG.exec(error);
  if (tooLong) return { kind: 'too-long', mb: Number(tooLong[1]) };
  const proxy = PROXY_REFUSED.exec(error);
  if (proxy) return { kind: 'proxy', status: Number(proxy[1] ?? proxy[2]) };
  const m = REFUSED.exec(error) ?? BARE_STATUS.exec(error);
  if (m) {
    const status = Number(m[1]);
    if (status === 401 || status === 403) return { kind: 'auth', status };
    if (status === 404) return { kind: 'model-not-found' };
    if (status === 429) return { kind: 'rate-limit' };
    if (status >= 500 && status <= 599) return { kind: 'server', status };
    return null;
  }
  return UNREACHED.test(error) ? { kind: 'network' } : null;
}
