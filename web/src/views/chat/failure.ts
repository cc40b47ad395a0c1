// What kind of failure a turn's error text tells of, read from the core's wording of a refused or
// unreachable model call ("… API 返回错误 (401 Unauthorized): …", "请求 … API 失败: …"), so that
// the chat can say in a sentence of its own what failed and where to fix it.

export type FailureKind =
  | { kind: 'auth'; status: number }
  | { kind: 'model-not-found' }
  | { kind: 'rate-limit' }
  | { kind: 'server'; status: number }
  | { kind: 'network' };

const REFUSED = /API 返回错误 \((\d{3})\b/;
const BARE_STATUS = /\bHTTP (\d{3})\b/;
const UNREACHED = /(请求 .{1,40} API 失败|读取 .{1,40} (?:响应|流|错误响应)失败|创建网络客户端失败)/;

export function failureKind(error: string | null | undefined): FailureKind | null {
  if (!error) return null;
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
