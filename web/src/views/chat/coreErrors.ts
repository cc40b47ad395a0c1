// The core's error texts that the chat screen reads a meaning from. The core answers with a text,
// not a kind, so these words are the whole contract: coreErrors.test.ts reads the core's sources
// and fails when either side rewords its part.

/** An approval or a clarification answered after its call stopped waiting. */
export const APPROVAL_EXPIRED_WORDS = ['不在待审批列表', '已过期', 'expired'] as const;
/** No general model configured. */
export const NO_GENERAL_MODEL_WORDS = ['未配置模型', 'general'] as const;
/** What a turn's reply ends with after a failed model call, the text it kept before it. */
export const MODEL_FAILURE_LEAD = '抱歉，调用模型时出现错误：';

/** The model settings (the active bindings or the providers) could not be read. */
export const CONFIG_READ_WORDS = ['加载活动配置失败', '读取模型配置失败'] as const;

/**
 * The core's refusals of a message itself (checked before it writes anything): sending it again
 * as it is can only be refused again.
 */
export const INPUT_REFUSAL_TEXTS = ['请输入任务描述或问题', '输入内容过长，请控制在 20000 字以内', '附件数量过多：最多支持'] as const;

const holdsAny = (text: string, words: readonly string[]) => words.some((w) => text.includes(w));

/** Signs in an error text that the general model is missing, or that the model settings could not be read. */
export function classifyConfigError(error: string): 'no-model' | 'config-read' | null {
  if (holdsAny(error, NO_GENERAL_MODEL_WORDS)) return 'no-model';
  if (holdsAny(error, CONFIG_READ_WORDS)) return 'config-read';
  return null;
}

/** An approval answer refused because the call is no longer waiting (`expired` in any case). */
export function isApprovalExpired(error: string): boolean {
  return holdsAny(error.toLowerCase(), APPROVAL_EXPIRED_WORDS);
}

/** A message refused as it stands (empty, too long, too many attachments): nothing of it was kept. */
export function isInputRefusal(error: string | null | undefined): boolean {
  const text = (error ?? '').trim();
  return INPUT_REFUSAL_TEXTS.some((w) => text.startsWith(w));
}
