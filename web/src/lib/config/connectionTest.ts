// What a failed connection test most likely means for the user. The core hands back the raw cause
// (the HTTP client's own words, or the provider's status line and body); the page reads it to
// pick one short sentence and shows the raw cause under it.

export type TestFailureKind = 'proxy' | 'key' | 'address' | 'unreachable';

// The core's line for an answer with an error status: "<API> 返回错误 (NNN Reason): body".
const STATUS_LINE = /API 返回错误 \((\d{3})\b/;

const BY_STATUS: Readonly<Record<number, TestFailureKind>> = {
  401: 'key',
  403: 'key',
  404: 'address',
  405: 'address',
  407: 'proxy',
};

// Failures before any answer, in the HTTP client's words. A refusing proxy is named before the
// generic connection failures.
const TRANSPORT_RULES: readonly { kind: TestFailureKind; pattern: RegExp }[] = [
  {
    kind: 'proxy',
    pattern: /CONNECT tunnel failed|from proxy after CONNECT|Proxy CONNECT aborted|Could not resolve proxy|Unsupported proxy/i,
  },
  // The address answered, but not as the API: a web page, or plain HTTP spoken to a TLS port.
  { kind: 'address', pattern: /解析 .* 响应 JSON 失败|wrong version number|URL rejected|Unsupported protocol/i },
  {
    kind: 'unreachable',
    pattern:
      /Couldn't connect|Failed to connect|Could not resolve host|Connection refused|Connection reset|timed out|Empty reply from server|Network is unreachable|No route to host|秒内无数据/i,
  },
];

/** The likely cause of a failed test, or null when the raw cause fits none of them. */
export function testFailureKind(detail: string | null | undefined): TestFailureKind | null {
  if (!detail) return null;
  // The service answered: only its status counts, never words in its body.
  const status = STATUS_LINE.exec(detail);
  if (status) return BY_STATUS[Number(status[1])] ?? null;
  return TRANSPORT_RULES.find((rule) => rule.pattern.test(detail))?.kind ?? null;
}

// What providers put their reason under, in their JSON error bodies: OpenAI's and Gemini's
// {"error": {"message"}}, Anthropic's {"type": "error", "error": {"message"}}, and the plain
// {"message"} or {"error": "…"} of the compatible ones.
function messageOf(body: unknown): string | null {
  if (typeof body === 'string') return body.trim() || null;
  if (!body || typeof body !== 'object' || Array.isArray(body)) return null;
  const o = body as Record<string, unknown>;
  for (const key of ['error', 'message', 'detail', 'error_description']) {
    const inner = key === 'error' ? messageOf(o[key]) : typeof o[key] === 'string' ? (o[key] as string).trim() || null : null;
    if (inner) return inner;
  }
  return null;
}

/**
 * A failed test's cause as the provider gave it: the core's line with the provider's JSON body
 * replaced by the message inside it ("OpenAI API 返回错误 (401 Unauthorized): Incorrect API key
 * provided"). The cause as it was when the body holds no message (or is no JSON, or was cut).
 */
export function readableCause(detail: string): string {
  const at = detail.indexOf(': {');
  if (at < 0) return detail;
  let body: unknown;
  try {
    body = JSON.parse(detail.slice(at + 2));
  } catch {
    return detail;
  }
  const message = messageOf(body);
  return message ? `${detail.slice(0, at)}: ${message}` : detail;
}
