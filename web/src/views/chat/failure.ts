// What kind of failure a turn's error tells of, so that the chat can say in a sentence of its own
// what failed and where to fix it. A refusal of the network proxy is told by the kind the core
// names for the error (`proxy_refused`), never by its words: the core's text is the model
// client's own ("请求 … API 失败: …", "… API 返回错误 (407 …): …"). The rest is read from the
// core's wording of a refused or unreachable call ("… API 返回错误 (401 Unauthorized): …"): only the
// provider's own 401/403 speaks of the key.

export type FailureKind =
  | { kind: 'auth'; status: number }
  /** The network proxy refused the call itself: the provider was never asked (status: when the text gives it). */
  | { kind: 'proxy'; status: number | null }
  | { kind: 'model-not-found' }
  | { kind: 'rate-limit' }
  | { kind: 'server'; status: number }
  | { kind: 'network' }
  /** The answer passed the core's bound and was stopped there; what came is kept. */
  | { kind: 'too-long'; mb: number };

/** The core's kind of an error the network proxy made itself. */
export const PROXY_REFUSED_KIND = 'proxy_refused';

const REFUSED = /API 返回错误 \((\d{3})\b/;
const BARE_STATUS = /\bHTTP (\d{3})\b/;
/** The core's line for an answer stopped at its bound ("回答超过 16 MB，已停止接收"). */
export const ANSWER_TOO_LONG = /回答超过 (\d+) MB，已停止接收/;
// The status a refused tunnel answered with, as the HTTP library words it.
const TUNNEL_STATUS = /\bCONNECT tunnel failed, response (\d{3})\b/;
const UNREACHED = /(请求 .{1,40} API 失败|读取 .{1,40} (?:响应|流|错误响应)失败|创建网络客户端失败)/;

export function failureKind(error: string | null | undefined, errorKind?: string | null): FailureKind | null {
  if (errorKind === PROXY_REFUSED_KIND) {
    const status = REFUSED.exec(error ?? '') ?? TUNNEL_STATUS.exec(error ?? '');
    return { kind: 'proxy', status: status ? Number(status[1]) : null };
  }
  if (!error) return null;
  const tooLong = ANSWER_TOO_LONG.exec(error);
  if (tooLong) return { kind: 'too-long', mb: Number(tooLong[1]) };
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
