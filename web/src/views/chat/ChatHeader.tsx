// The chat screen's head: the role and task, the working folder with its open-in menu, and the
// context gauge with the compress button.

import { useState } from 'react';
import { openWorkingDirectory, type OpenTarget } from '../../lib/commands/desktop_commands';
import { useI18n } from '../../lib/i18n';
import { useNarrowWindow } from '../../lib/narrow';
import { useStore } from '../../lib/store';
import { shownText } from '../../components/Notice';
import { openRailDrawer, RAIL_ID, railDrawer } from './railDrawer';
import type { ShowToast } from './ChatToast';
import type { SessionFigures } from './useSessionFigures';
import { RowMenu } from './RowMenu';

const OPEN_TARGETS: OpenTarget[] = ['file_manager', 'vscode', 'cursor', 'terminal', 'warp'];
const HIGH_CONTEXT = 0.8;

/** A folder's path as its parent and its own name ("/a/b/", "c/"): the name is what stays in sight. */
export function splitFolder(path: string): { parent: string; name: string } {
  const trimmed = path.replace(/[/\\]+$/, '');
  const at = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  if (at < 0 || trimmed === '') return { parent: '', name: path };
  return { parent: trimmed.slice(0, at + 1), name: path.slice(at + 1) };
}

function WorkdirMenu({ workdir, show }: { workdir: string; show: ShowToast }) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const { parent, name } = splitFolder(workdir);
  // The separator before the name stays when the parent is cut, so a cut path still reads as one.
  const sep = /[/\\]$/.exec(parent)?.[0] ?? '';
  return (
    <div className="workdir">
      <RowMenu
        open={open}
        onOpen={() => setOpen(true)}
        onClose={() => setOpen(false)}
        label={t('chat.openWorkdir')}
        id="workdir-menu"
        buttonClass="btn btn-quiet workdir-btn"
        menuClass="session-menu workdir-menu"
        title={workdir}
        trigger={
          <>
            📁 <span className="workdir-path">
              {/* The parent gives way on a narrow window; the folder's own name stays readable. */}
              <span className="workdir-parent">{sep ? parent.slice(0, -1) : parent}</span>
              {sep && <span className="workdir-sep">{sep}</span>}
              <span className="workdir-name">{name}</span>
            </span>
          </>
        }
      >
        {OPEN_TARGETS.map((target) => (
          <button
            key={target}
            type="button"
            role="menuitem"
            tabIndex={-1}
            onClick={() => {
              setOpen(false);
              void openWorkingDirectory(workdir, target).then((r) => !r.ok && show(shownText(r.error ?? ''), true));
            }}
          >
            {t(`chat.openIn.${target}`)}
          </button>
        ))}
      </RowMenu>
    </div>
  );
}

function ContextGauge({ figures, maxTokens, running }: { figures: SessionFigures; maxTokens: number; running: boolean }) {
  const { t } = useI18n();
  const used = figures.context?.total_tokens ?? 0;
  const ratio = maxTokens > 0 ? Math.min(1, used / maxTokens) : 0;
  const percent = `${Math.round(ratio * 100)}%`;
  return (
    <div className="context-gauge" title={t('chat.contextTitle', { used, max: maxTokens || '—' })} data-testid="context-gauge">
      <div className="gauge-bar">
        <div className="gauge-fill" style={{ width: percent }} data-level={ratio > HIGH_CONTEXT ? 'high' : 'ok'} />
      </div>
      <span className="gauge-text">{maxTokens > 0 ? percent : used}</span>
      <button type="button" className="btn btn-quiet" disabled={figures.compressing || running} onClick={() => void figures.compress()}>
        {figures.compressing ? t('chat.compressing') : t('chat.compress')}
      </button>
    </div>
  );
}

export function ChatHeader({
  roleName,
  isNew,
  showGauge,
  figures,
  maxTokens,
  running,
  show,
}: {
  roleName: string;
  isNew: boolean;
  /** An existing session has context figures; a new task has none yet. */
  showGauge: boolean;
  figures: SessionFigures;
  maxTokens: number;
  running: boolean;
  show: ShowToast;
}) {
  const { t } = useI18n();
  const narrow = useNarrowWindow();
  const drawerOpen = useStore(railDrawer);
  return (
    <header className="chat-head">
      {narrow && (
        <button
          type="button"
          className="btn btn-quiet icon-btn rail-open"
          data-action="rail-open"
          aria-label={t('rail.label')}
          title={t('rail.label')}
          aria-expanded={drawerOpen}
          aria-controls={RAIL_ID}
          onClick={openRailDrawer}
        >
          ☰
        </button>
      )}
      <div className="chat-title">
        <span className="chat-role">{roleName}</span>
        {isNew && <span className="muted"> · {t('chat.newTask')}</span>}
      </div>
      <div className="chat-tools">
        {figures.workdirMaking ? (
          <span className="workdir workdir-making muted" data-workdir="making">
            <span aria-hidden="true">📁</span> {t('chat.workdirMaking')}
          </span>
        ) : (
          figures.workdir && <WorkdirMenu workdir={figures.workdir} show={show} />
        )}
        {showGauge && <ContextGauge figures={figures} maxTokens={maxTokens} running={running} />}
      </div>
    </header>
  );
}
