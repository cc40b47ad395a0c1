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
  /** A new task's first turn is under way and its session's folder not known yet. */
  workdirMaking: boolean;
  context: SessionContextInfo | null;
  compressing: boolean;
  compress: () => Promise<void>;
}

// The folder shown is the one the turn's commands run in. A new task has no session yet: it shows
// the shared working folder (asked without an id) until its first turn starts. The core makes the
// session, and its own folder, as it sets the turn up; the turn's first event tells the page that
// this is done, and from then on the folder is the session's (asked with its id). Until then the
// head says the folder is being made.
export function useSessionFigures(openId: string | null, isNew: boolean, session: SessionState | null, show: ShowToast): SessionFigures {
  const { t } = useI18n();
  const [workdir, setWorkdir] = useState<string | null>(null);
  const [workdirMaking, setWorkdirMaking] = useState(false);
  const [context, setContext] = useState<SessionContextInfo | null>(null);
  const [compressing, setCompressing] = useState(false);

  const running = !!session?.running;
  const turnsDone = session?.messages.filter((m) => m.role === 'assistant' && m.stage !== 'waiting').length ?? 0;
  // A new task's running first turn has been heard from: its answer has left its waiting (text, a
  // tool, a question) or has begun to reason.
  const last = session?.messages.at(-1);
  const heard = isNew && running && last?.role === 'assistant' && (last.stage !== 'waiting' || last.thinking !== undefined);
  const madeOrMaking = isNew && !!session && session.messages.length > 0;
  useEffect(() => {
    let live = true;
    const shared = () => void getWorkingDirectory(undefined).then((r) => live && r.ok && typeof r.data === 'string' && setWorkdir(r.data));
    setWorkdirMaking(false);
    if (!openId || (isNew && !madeOrMaking)) {
      setWorkdir(null);
      setContext(null);
      shared();
      return () => {
        live = false;
      };
    }
    if (isNew) {
      setContext(null);
      // Not yet heard from: the session and its folder may not be there yet.
      if (running && !heard) {
        setWorkdir(null);
        setWorkdirMaking(true);
        return () => {
          live = false;
        };
      }
      void getWorkingDirectory(openId).then((r) => {
        if (!live) return;
        if (r.ok && typeof r.data === 'string') setWorkdir(r.data);
        // A turn that ended before the core made its session leaves the task without one.
        else if (!running) shared();
        else setWorkdirMaking(true);
      });
      return () => {
        live = false;
      };
    }
    void getWorkingDirectory(openId).then((r) => live && setWorkdir(r.ok && typeof r.data === 'string' ? r.data : null));
    void getSessionContextInfo(openId).then((r) => live && setContext(r.ok ? r.data : null));
    return () => {
      live = false;
    };
  }, [openId, isNew, running, turnsDone, heard, madeOrMaking]);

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

  return { workdir, workdirMaking, context, compressing, compress };
}
