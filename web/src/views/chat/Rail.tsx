// The sidebar of the main layout: the logo, the role rail, the session list with its actions (and
// "更多会话" for the sessions past its 24), the way to the settings, and (in the desktop window) the
// update button. Its state and calls are railStore's; this only shows them.

import { useEffect, useRef, type ReactNode } from 'react';
import { openExternalUrl, openOfficialWebsite } from '../../lib/commands/desktop_commands';
import { ModalDialog, useFocusTrap } from '../../components/Dialog';
import { useLayer } from '../../lib/layers';
import { useI18n } from '../../lib/i18n';
import { noWayToProgram } from '../../lib/invoke';
import { useNarrowWindow } from '../../lib/narrow';
import { useStore } from '../../lib/store';
import type { SessionListItem } from '../../lib/types/session';
import { catDoor } from './catDoor';
import { randomUuid } from '../../lib/pageState';
import { chatQueryNamesNothing, navigate, newTaskAddress, PURRNEST_PANEL_ADDRESS, sessionAddress, settingsAddress, useAddress } from '../../router';
import { selectRole, useSelection } from '../../lib/selection';
import { useChatStore } from './store';
import { hasMoreSessions, startingSessions, visibleSessions } from './sessionList';
import { rail, type Asking } from './railStore';
import { shownText } from '../../components/Notice';
import { UpdateButton } from './UpdateButton';
import { RowMenu } from './RowMenu';
import { closeRailDrawer, RAIL_ID, railDrawer } from './railDrawer';
import './chat.css';

export function openSession(id: string) {
  navigate(sessionAddress(id, { switchToken: randomUuid() }));
}

export function newTask() {
  openNewTask(randomUuid());
}

/** Opens the new task of the given id (one the caller made, to give it a draft first). */
export function openNewTask(id: string) {
  navigate(newTaskAddress(id));
}

/** The left rail of the main layout. */
export function Rail({ hidden }: { hidden: boolean }) {
  const { t } = useI18n();
  const { roleId, roles, sessionId } = useSelection();
  // The dot marks a turn running in this page, not a session the core merely keeps open.
  const chat = useChatStore();
  const { sessions, pinnedFar, openExtra, error, rolesError, note, more, width, collapsed } = useStore(rail.store);

  useEffect(() => rail.start(), []);
  useEffect(() => rail.setHidden(hidden), [hidden]);

  // The role's own session opens when the chat screen has nothing else chosen.
  const address = useAddress();
  const askDefault = address.pathname === '/' && chatQueryNamesNothing(address.search);
  useEffect(() => (askDefault ? rail.openDefault() : undefined), [roleId, askDefault]);

  // ---- resizing
  const startResize = (e: React.PointerEvent) => {
    const startX = e.clientX;
    const startW = width;
    const move = (ev: PointerEvent) => rail.resizeBy(startW, ev.clientX - startX, false);
    const up = (ev: PointerEvent) => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      rail.resizeBy(startW, ev.clientX - startX, true);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  const toggle = () => rail.toggle();

  // A narrow window has no room beside the chat: the rail is folded behind the chat head's button
  // and opens over the chat (the narrow strip of a folded rail would take a fifth of it).
  const narrow = useNarrowWindow();
  const drawerOpen = useStore(railDrawer);
  useEffect(() => {
    if (!narrow || hidden) closeRailDrawer();
  }, [narrow, hidden]);

  if (collapsed && !narrow) {
    return (
      <aside className="rail rail-collapsed" hidden={hidden} aria-label={t('rail.label')} data-keeps-focus>
        <button type="button" className="btn btn-quiet icon-btn" onClick={toggle} title={t('rail.expand')} aria-label={t('rail.expand')}>
          »
        </button>
        <button type="button" className="btn btn-quiet icon-btn" onClick={newTask} title={t('rail.newTask')} aria-label={t('rail.newTask')}>
          ＋
        </button>
        <button
          type="button"
          className="btn btn-quiet icon-btn rail-cat-icon"
          data-action="cat-panel"
          onClick={() => navigate(PURRNEST_PANEL_ADDRESS)}
          title={t('rail.catOpen')}
          aria-label={t('rail.catOpen')}
        >
          🐾
        </button>
      </aside>
    );
  }

  const starting = startingSessions(sessions, chat.store.get().sessions, roleId);
  const shown = [...starting, ...visibleSessions(sessions, pinnedFar, openExtra)];
  const shownIds = new Set(shown.map((s) => s.id));
  const body = (
    <aside
      id={RAIL_ID}
      className="rail"
      hidden={hidden || (narrow && !drawerOpen)}
      aria-label={t('rail.label')}
      style={narrow ? undefined : { width }}
      data-keeps-focus
    >
      <div className="rail-brand">
        <button type="button" className="rail-logo" onClick={() => void openOfficialWebsite()} title={t('rail.website')}>
          <img src="/logo-avatar.png" width={32} height={32} alt="" />
        </button>
        <div className="rail-brand-text">
          <div className="rail-name">{t('app.name')}</div>
          <div className="rail-tagline">{t('app.tagline')}</div>
        </div>
        {narrow ? (
          <button type="button" className="btn btn-quiet icon-btn" data-action="rail-close" data-autofocus onClick={closeRailDrawer} title={t('rail.close')} aria-label={t('rail.close')}>
            ✕
          </button>
        ) : (
          <button type="button" className="btn btn-quiet icon-btn" onClick={toggle} title={t('rail.collapse')} aria-label={t('rail.collapse')}>
            «
          </button>
        )}
      </div>

      <section className="rail-group rail-roles">
        <h2 className="rail-heading">{t('rail.roles')}</h2>
        {/* A list box only with options in it: the empty note is plain text. */}
        <div className="role-rail" role={roles.length > 0 ? 'listbox' : undefined} aria-label={roles.length > 0 ? t('rail.roles') : undefined}>
          {/* A list that could not be read is not said to be empty: the page cannot know. */}
          {roles.length === 0 && rolesError === null && <p className="rail-empty">{t('rail.empty')}</p>}
          {roles.length === 0 && rolesError !== null && (
            <p className={noWayToProgram(rolesError) ? 'rail-empty' : 'rail-error'}>{noWayToProgram(rolesError) ? t('rail.rolesUnread') : shownText(rolesError)}</p>
          )}
          {roles.map((r) => (
            <button
              key={r.id}
              type="button"
              role="option"
              aria-selected={r.id === roleId}
              className="role-chip"
              data-role={r.id}
              title={r.description || r.name}
              onClick={() => selectRole(r.id)}
            >
              <span className="role-emoji">{r.avatar_emoji || '🙂'}</span>
              <span className="role-name">{r.name}</span>
            </button>
          ))}
        </div>
      </section>

      <button type="button" className="btn btn-primary rail-new" data-action="new-task" onClick={newTask}>
        ＋ {t('rail.newTask')}
      </button>

      <section className="rail-group rail-grow">
        <h2 className="rail-heading">{t('rail.sessions')}</h2>
        {/* A page with no way to the program says so once, in the message box. */}
        {error && !noWayToProgram(error) && <p className="rail-error">{shownText(error)}</p>}
        {shown.length === 0 && !error && <p className="rail-empty">{t('rail.empty')}</p>}
        {shown.length === 0 && error && noWayToProgram(error) && <p className="rail-empty">{t('rail.sessionsUnread')}</p>}
        <ul className="session-list">
          {shown.map((s) => (
            <SessionRow
              key={s.id}
              s={s}
              current={s.id === sessionId}
              running={!!chat.session(s.id)?.running}
              starting={starting.includes(s)}
            />
          ))}
          {hasMoreSessions(sessions) && (
            <li className="session-more-row">
              <button type="button" className="btn btn-quiet session-more-open" data-action="more-sessions" onClick={() => rail.openMore()}>
                {t('rail.more')}
              </button>
            </li>
          )}
        </ul>
      </section>

      {note && (
        <p className="rail-note" role="status">
          {note}
        </p>
      )}

      <div className="rail-foot">
        <CatDoor />
        <button type="button" className="btn btn-quiet rail-settings" onClick={() => navigate(settingsAddress())}>
          ⚙ {t('rail.settings')}
        </button>
        <UpdateButton onManual={(url) => void openExternalUrl(url)} />
      </div>
      {!narrow && (
        <div className="rail-resize" onPointerDown={startResize} role="separator" aria-orientation="vertical" aria-label={t('rail.resize')} />
      )}
      {more?.open && !hidden && <MoreSessionsDialog shownIds={shownIds} sessionId={sessionId} />}
    </aside>
  );
  return narrow && drawerOpen && !hidden ? <RailDrawer>{body}</RailDrawer> : body;
}

/**
 * The rail opened over the chat in a narrow window: a modal layer that holds the keyboard until it
 * closes, and the focus then goes back to the button that opened it. Escape closes it when no layer
 * inside it (a row's menu, a question, 更多会话) is open, as every layer's Escape closes the innermost.
 */
function RailDrawer({ children }: { children: ReactNode }) {
  const { t } = useI18n();
  const ref = useRef<HTMLDivElement>(null);
  useFocusTrap(ref, closeRailDrawer);
  // Any move (a session opened, a new task, the settings, the cat panel) leaves the chat as it was.
  const { pathname, search } = useAddress();
  const at = `${pathname}${search}`;
  const first = useRef(at);
  useEffect(() => {
    if (at !== first.current) closeRailDrawer();
  }, [at]);
  return (
    <div
      ref={ref}
      className="rail-drawer"
      role="dialog"
      aria-modal="true"
      aria-label={t('rail.label')}
    >
      <div className="rail-drawer-backdrop" onClick={closeRailDrawer} />
      {children}
    </div>
  );
}

/** One session of the rail or of the "更多会话" list, with its row menu and questions. */
function SessionRow({
  s,
  current,
  running,
  starting = false,
  onOpen,
}: {
  s: SessionListItem;
  current: boolean;
  running: boolean;
  /** A new task the core has not listed yet: it can be opened, stopped and deleted. */
  starting?: boolean;
  onOpen?: () => void;
}) {
  const { t } = useI18n();
  const { renaming, menu, asking } = useStore(rail.store);
  const setMenu = (id: string | null) => rail.store.dispatch({ kind: 'menu', id });
  return (
    <li className="session-row" data-session={s.id} data-starting={starting ? '' : undefined} aria-current={current ? 'page' : undefined}>
      {renaming?.id === s.id ? (
        <RenameField id={s.id} title={renaming.title} />
      ) : (
        <button
          type="button"
          className="session-open"
          onClick={() => {
            onOpen?.();
            openSession(s.id);
          }}
          title={s.title ?? s.id}
        >
          {s.pinned && <span className="session-pin" aria-label={t('rail.pinned')}>📌</span>}
          <span className="session-title">{s.title || t('rail.untitled')}</span>
          {running && <span className="session-live" aria-label={t('rail.running')} />}
        </button>
      )}
      <RowMenu open={menu === s.id} onOpen={() => setMenu(s.id)} onClose={() => setMenu(null)} label={t('rail.actions')} id={`session-menu-${s.id}`}>
        {!starting && (
          <>
            <button type="button" role="menuitem" tabIndex={-1} onClick={() => rail.store.dispatch({ kind: 'rename', id: s.id, title: s.title ?? '' })}>
              {t('rail.rename')}
            </button>
            <button type="button" role="menuitem" tabIndex={-1} onClick={() => void rail.pin(s)}>
              {s.pinned ? t('rail.unpin') : t('rail.pin')}
            </button>
            <button type="button" role="menuitem" tabIndex={-1} onClick={() => void rail.exportOne(s)}>
              {t('rail.export')}
            </button>
            <button type="button" role="menuitem" tabIndex={-1} onClick={() => rail.ask('archive', s)}>
              {t('rail.archive')}
            </button>
          </>
        )}
        <button type="button" role="menuitem" tabIndex={-1} className="danger" onClick={() => rail.ask('delete', s)}>
          {t('rail.delete')}
        </button>
      </RowMenu>
      {asking?.session.id === s.id && (
        <RowConfirm asking={asking} onCancel={() => rail.store.dispatch({ kind: 'ask', asking: null })} onConfirm={() => void rail.confirmAsked()} />
      )}
    </li>
  );
}

/**
 * A row's title being renamed, in place of the row: Enter or leaving it keeps the title, Escape
 * leaves it as it was; either way the focus goes back to the row's ⋯, which opened it.
 */
function RenameField({ id, title }: { id: string; title: string }) {
  const { t } = useI18n();
  const ref = useRef<HTMLInputElement>(null);
  useLayer(ref, { onEscape: () => rail.store.dispatch({ kind: 'renameEnd' }), initialFocus: (root) => root });
  return (
    <input
      ref={ref}
      className="session-rename"
      value={title}
      aria-label={t('rail.rename')}
      onChange={(e) => rail.store.dispatch({ kind: 'rename', id, title: e.target.value })}
      onBlur={() => void rail.commitRename()}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && !e.nativeEvent.isComposing) void rail.commitRename();
      }}
    />
  );
}

/** The role's sessions past the rail's, page by page, newest first, with the same row actions. */
function MoreSessionsDialog({ shownIds, sessionId }: { shownIds: ReadonlySet<string>; sessionId: string | null }) {
  const { t } = useI18n();
  const chat = useChatStore();
  const { more } = useStore(rail.store);
  if (!more) return null;
  const rows = more.items.filter((s) => !shownIds.has(s.id));
  return (
    <ModalDialog labelledBy="more-sessions-title" onCancel={() => rail.closeMore()} className="modal more-sessions">
      <div className="more-sessions-head">
        <h2 id="more-sessions-title">{t('rail.moreTitle')}</h2>
        <button type="button" className="btn btn-quiet" data-action="more-close" onClick={() => rail.closeMore()}>
          {t('rail.moreClose')}
        </button>
      </div>
      <ul className="session-list more-sessions-list" data-more-sessions>
        {rows.map((s) => (
          <SessionRow key={s.id} s={s} current={s.id === sessionId} running={!!chat.session(s.id)?.running} onOpen={() => rail.closeMore()} />
        ))}
      </ul>
      {more.error && <p className="rail-error">{more.error}</p>}
      {!more.done && (
        <button type="button" className="btn" data-action="more-load" disabled={more.loading} onClick={() => void rail.loadMore()}>
          {more.loading ? t('common.loading') : t('rail.moreLoad')}
        </button>
      )}
      {more.done && rows.length === 0 && <p className="rail-empty">{t('rail.moreNone')}</p>}
    </ModalDialog>
  );
}

/** The way to the cat panel, with the active cat's name (or the nest's) and the points. */
function CatDoor() {
  const { t } = useI18n();
  const { catName, points } = useStore(catDoor);
  return (
    <button type="button" className="btn btn-quiet rail-cat" data-action="cat-panel" title={t('rail.catOpen')} onClick={() => navigate(PURRNEST_PANEL_ADDRESS)}>
      <span className="rail-cat-icon" aria-hidden="true">
        🐾
      </span>
      <span className="rail-cat-name">{catName ?? t('rail.catDoor')}</span>
      {points !== null && (
        <span className="rail-cat-points" data-points={points}>
          {t('rail.catPoints', { points })}
        </span>
      )}
    </button>
  );
}

/** The delete or archive question, opened by its row and holding focus until answered. */
function RowConfirm({ asking, onCancel, onConfirm }: { asking: NonNullable<Asking>; onCancel: () => void; onConfirm: () => void }) {
  const { t } = useI18n();
  const ref = useRef<HTMLDivElement>(null);
  useFocusTrap(ref, onCancel);
  const title = asking.session.title || t('rail.untitled');
  return (
    <div ref={ref} className="confirm-box rail-confirm" role="alertdialog" aria-modal="true" aria-label={t('rail.confirm')} tabIndex={-1}>
      <p>
        {asking.kind === 'delete' ? t('rail.deleteQuestion', { title }) : t('rail.archiveQuestion', { title })}
        {asking.children > 0 && ` ${t('rail.cascadeCount', { n: asking.children })}`}
      </p>
      <div className="row-buttons">
        <button type="button" className="btn" data-autofocus onClick={onCancel}>
          {t('form.cancel')}
        </button>
        <button type="button" className="btn btn-danger" data-confirm={asking.kind} onClick={onConfirm}>
          {asking.kind === 'delete' ? t('rail.delete') : t('rail.archive')}
        </button>
      </div>
    </div>
  );
}
