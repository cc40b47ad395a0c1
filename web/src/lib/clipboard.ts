// Copying text: through the core (the desktop's own clipboard), and when that fails (a page of
// `zelvik --serve` has no desktop clipboard) through the browser's.

import { writeClipboardText } from './commands/desktop_commands';
import { REQUEST_FAILED_TEXT } from './invoke';

export const EMPTY_CLIPBOARD_TEXT = '文本不能为空';

/** Copies the text; null when it is on a clipboard, else the reason it is not. */
export async function copyText(text: string): Promise<string | null> {
  if (text.trim() === '') return EMPTY_CLIPBOARD_TEXT;
  const reply = await writeClipboardText(text);
  if (reply.ok) return null;
  try {
    await navigator.clipboard.writeText(text);
    return null;
  } catch {
    return reply.error ?? REQUEST_FAILED_TEXT;
  }
}
