// Texts the chat logic writes as plain Chinese strings (they are also what tests and the core's
// neighbours match), shown in the interface language. Anything else is the core's and stays.

import { shownText } from '../../components/Notice';
import { t, type MessageKey } from '../../lib/i18n';
import {
  FIRST_RUN_OPEN_TEXT,
  FULL_HISTORY_FAILED_TEXT,
  NO_REPLY_TEXT,
  STOP_NOT_NEEDED_TEXT,
  STOPPED_TEXT,
  SWITCHED_AWAY_TEXT,
} from './chatRequest';
import { EMPTY_CALL_ID_TEXT, EMPTY_REQUEST_ID_TEXT, EMPTY_RESPONSE_TEXT } from '../../lib/commands/chat';
import { OPEN_LINK_FAILED_TEXT } from './Markdown';
import { UNANSWERED_TEXT } from './reply';

const KEYS = new Map<string, MessageKey>([
  [FIRST_RUN_OPEN_TEXT, 'chat.firstRunOpen'],
  [FULL_HISTORY_FAILED_TEXT, 'chat.fullHistoryFailed'],
  [NO_REPLY_TEXT, 'chat.noReply'],
  [UNANSWERED_TEXT, 'chat.unanswered'],
  [STOP_NOT_NEEDED_TEXT, 'chat.stopNotNeeded'],
  [STOPPED_TEXT, 'chat.stopped'],
  [SWITCHED_AWAY_TEXT, 'chat.switchedAway'],
  [EMPTY_REQUEST_ID_TEXT, 'chat.emptyRequestId'],
  [EMPTY_CALL_ID_TEXT, 'chat.emptyCallId'],
  [EMPTY_RESPONSE_TEXT, 'clarify.empty'],
  [OPEN_LINK_FAILED_TEXT, 'chat.openLinkFailed'],
]);

const SENTENCE_LIMIT = 80;

/**
 * An error as one short sentence and the raw rest: the text up to its first colon, or before a
 * JSON body, when it goes on past that; a short plain text is its own sentence.
 */
export function splitError(text: string): { sentence: string; detail: string | null } {
  const trimmed = text.trim();
  const cut = trimmed.search(/[:：{[]|\n/);
  if (cut < 0) {
    return trimmed.length <= SENTENCE_LIMIT ? { sentence: trimmed, detail: null } : { sentence: '', detail: trimmed };
  }
  const sentence = trimmed.slice(0, cut).trim();
  if (sentence === '' || sentence.length > SENTENCE_LIMIT) return { sentence: '', detail: trimmed };
  return { sentence, detail: trimmed };
}

export function chatText(text: string): string {
  const key = KEYS.get(text);
  return key ? t(key) : shownText(text);
}
