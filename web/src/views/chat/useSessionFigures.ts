// The open task's working folder and its context figures, read again after each finished turn, and
// the compression that shrinks the context.

import { useEffect, useState } from 'react';
import { compressSessionContext, getSessionContextInfo } from '../../lib/commands/chat';
import { getWorkingDirectory } from '../../lib/commands/session';
import { useI18n } from '../../lib/i18n';
import { shownText } from '../../components/Notice';
import type { SessionContextInfo } from '../../lib/types/chat';
import type { SessionState } from './chatStore';
import type { ShowToast } from './ChatToast';

export const KEEP_RECENT_PAIRS = 3;

export interface SessionFigures {
  workdir: string | null;
  context: SessionContextInfo | null;
  compressing: boolean;
  compress: () => Promise<void>;
}

export function useSessionFigures(openId: string | null, isNew: boolean, session: SessionState | null, show: ShowToast): SessionFigures {
  const { t } = useI18n();
  const [workdir, setWorkdir] = useState<string | null>(null);
  const [context, setContext] = useState<SessionContextInfo | null>(null);
  const [compressing, setCompressing] = useState(false);

  const running = !!session?.running;
  const turnsDone = session?.messages.filter((m) => m.role === 'assistant' && m.stage !== 'waiting').length ?? 0;
  useEffect(() => {
    if (!openId || isNew) {
      setWorkdir(null);
      setContext(null);
      void getWorkingDirectory(undefined).then((r) => r.ok && typeof r.data === 'string' && setWorkdir(r.data));
      return;
    }
    void getWorkingDirectory(openId).then((r) => setWorkdir(r.ok && typeof r.data === 'string' ? r.data : null));
    void getSessionContextInfo(openId).then((r) => setContext(r.ok ? r.data : null));
  }, [openId, isNew, running, turnsDone]);

  const compress = async () => {
    if (!openId) return;
    setCompressing(true);
    const reply = await compressSessionContext({ session_id: openId, keep_recent_pairs: KEEP_RECENT_PAIRS });
    setCompressing(false);
    if (reply.ok) {
      show(t('chat.compressed'));
      void getSessionContextInfo(openId).then((r) => setContext(r.ok ? r.data : null));
    } else show(shownText(reply.error ?? ''), true);
  };

  return { workdir, context, compressing, compress };
}
