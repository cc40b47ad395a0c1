// How long a message may be: the core refuses one of more than 20,000 characters (Unicode scalar
// values of the trimmed text), so the composer counts as it does and says so before anything is
// sent. The count shows from 18,000 on; past the limit sending is off.

export const INPUT_LIMIT = 20_000;
export const INPUT_COUNT_FROM = 18_000;

// Unicode's white space, which the core trims at either end (String.trim differs: it takes U+FEFF
// and leaves U+0085). Tested one character at a time: a pattern anchored at the end would rescan
// every run of spaces inside a long paste.
const WHITE_SPACE = /^\p{White_Space}$/u;

export interface InputLength {
  /** Characters as the core counts them; null while too short to matter (not counted). */
  count: number | null;
  over: boolean;
}

/** The text's length against the limit. */
export function inputLength(text: string): InputLength {
  // A UTF-16 length under the mark holds fewer characters still: a 1 MB paste is counted, a
  // short message is not.
  if (text.length < INPUT_COUNT_FROM) return { count: null, over: false };
  let start = 0;
  let end = text.length;
  while (start < end && WHITE_SPACE.test(text[start]!)) start++;
  while (end > start && WHITE_SPACE.test(text[end - 1]!)) end--;
  let count = 0;
  for (const _ of text.slice(start, end)) count++;
  return { count: count >= INPUT_COUNT_FROM ? count : null, over: count > INPUT_LIMIT };
}
