// The sidebar of the main layout: the logo, the role rail, the session list with its actions,
// the way to the settings, and (in the desktop window) the update button.

import { useCallback, useEffect, useRef } from 'react';
import { listCharacters } from '../lib/commands/character';
import { openExternalUrl, openOfficialWebsite } from '../lib/commands/desktop_commands';
import { getDefaultSession } from '../lib/commands/session';
import { useFocusTrap } from './Dialog';
import { useI18n } from '../lib/i18n';
import { purrnestCheckCatNotifications } from '../lib/commands/purrnest';
import { useStore } from '../lib/store';
import { catDoor, refreshCatDoor } from './catDoor';
import { onSignal } from '../lib/pageBus';
import { randomUuid } from '../lib/pageState';
import { chatAddress, navigate, useAddress } from '../router';
import { selectRole, setRoles, useSelection } from '../views/chat/selection';
import { useChatStore } from '../views/chat/store';
import { RELOAD_AFTER_CHANGE_MS, reloadInterval, visibleSessions } from '../views/chat/sessionList';
import { rail, type Asking } from './railStore';
import { shownText } from './Notice';
import { UpdateButton } from './UpdateButton';
import '../views/chat/chat.css';

const ROLES_REFRESH_MS = 60_000;
const CAT_NOTIFICATIONS_MS = 30 * 60_000;

export function openSession(id: string) {
  navigate(`/?session=${encodeURIComponent(id)}&switch_token=${randomUuid()}`);
}

export function newTask() {
  navigate(`/?new_task=${randomUuid()}`);
}

function isVisible() {
  return typeof document === 'undefined' || document.visibilityState !== 'hidden';
}

/** The left rail of the main layout. */
export function Rail({ hidden }: { hidden: boolean }) {
  const { t } = useI18n();
  const { roleId, roles, sessionId } = useSelection();
  // The dot marks a turn running in this page, not a session the core merely keeps open.
  const chat = useChatStore();
  const { sessions, error, note, renaming, menu, asking, width, collapsed } = useStore(rail.store);
  rail.setRole(roleId);
  const reload = rail.reload;
  const setMenu = (id: string | null) => rail.store.dispatch({ kind: 'menu', id });
  const setRenaming = (r: { id: string; title: string } | null) =>
    rail.store.dispatch(r ? { kind: 'rename', id: r.id, title: r.title } : { kind: 'renameEnd' });

  // ---- roles: at start, every 60 s and when they change
  const loadRoles = useCallback(async () => {
    const reply = await listCharacters();
    if (reply.ok && reply.data) setRoles(reply.data);
  }, []);
  useEffect(() => {
    void loadRoles();
    const timer = setInterval(() => void loadRoles(), ROLES_REFRESH_MS);
    const off = onSignal((s) => {
      if (s.kind === 'roles-changed') void loadRoles();
    });
    return () => {
      clearInterval(timer);
      off();
    };
  }, [loadRoles]);

  // ---- sessions
  useEffect(() => {
    void reload();
  }, [roleId, reload]);

  // The role's own session opens when the chat screen has nothing else chosen. It is asked for
  // only then, since asking creates that session.
  const address = useAddress();
  const wantsDefault = (a: { pathname: string; search: string }) => {
    const q = new URLSearchParams(a.search);
    return a.pathname === '/' && !q.get('session') && !q.get('new_task');
  };
  const askDefault = wantsDefault(address);
  useEffect(() => {
    if (!askDefault) return;
    // Back from another view (the browser's back button, a bare `/`): the chat it showed before.
    const before = chatAddress();
    if (before !== '/') {
      navigate(before, { replace: true });
      return;
    }
    let live = true;
    void getDefaultSession(roleId).then((reply) => {
      if (!live || !reply.ok || !reply.data) return;
      if (wantsDefault(window.location)) {
        navigate(`/?session=${encodeURIComponent(reply.data.id)}&switch_token=${randomUuid()}`, { replace: true });
      }
    });
    return () => {
      live = false;
    };
  }, [roleId, askDefault]);

  // Shown again after the settings: sessions may have come or gone meanwhile.
  const wasHidden = useRef(hidden);
  useEffect(() => {
    if (wasHidden.current && !hidden) void reload();
    wasHidden.current = hidden;
  }, [hidden, reload]);

  // The cat door's name and points: on start, when shown again (back from the cat panel) and after
  // a turn, which earns points.
  useEffect(() => {
    if (!hidden) void refreshCatDoor();
  }, [hidden]);
  useEffect(
    () =>
      onSignal((s) => {
        if (s.kind === 'sessions-changed') void refreshCatDoor();
      }),
    [],
  );

  // Timed reloads only while the window is visible: 30 s while a session may be running, else 120 s.
  useEffect(() => {
    if (hidden) return;
    const timer = setTimeout(function tick() {
      if (isVisible()) void reload();
    }, reloadInterval(sessions));
    return () => clearTimeout(timer);
  }, [sessions, reload, hidden]);

  useEffect(() => {
    const again = () => {
      if (isVisible()) void reload();
    };
    window.addEventListener('focus', again);
    document.addEventListener('visibilitychange', again);
    let later: ReturnType<typeof setTimeout> | null = null;
    const off = onSignal((s) => {
      if (s.kind !== 'sessions-changed' && s.kind !== 'session-removed') return;
      if (later) clearTimeout(later);
      later = setTimeout(() => void reload(), RELOAD_AFTER_CHANGE_MS);
    });
    return () => {
      window.removeEventListener('focus', again);
      document.removeEventListener('visibilitychange', again);
      off();
      if (later) clearTimeout(later);
    };
  }, [reload]);

  // The cat game's notifications; failures are the cat game's own business.
  useEffect(() => {
    const timer = setInterval(() => {
      purrnestCheckCatNotifications().catch(() => undefined);
    }, CAT_NOTIFICATIONS_MS);
    return () => clearInterval(timer);
  }, []);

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


  if (collapsed) {
    return (
      <aside className="rail rail-collapsed" hidden={hidden} aria-label={t('rail.label')}>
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
          onClick={() => navigate('/purrnest-panel')}
          title={t('rail.catOpen')}
          aria-label={t('rail.catOpen')}
        >
          🐾
        </button>
      </aside>
    );
  }

  const shown = visibleSessions(sessions);
  return (
    <aside className="rail" hidden={hidden} aria-label={t('rail.label')} style={{ width }}>
      <div className="rail-brand">
        <button type="button" className="rail-logo" onClick={() => void openOfficialWebsite()} title={t('rail.website')}>
          <img src="/logo-avatar.png" width={32} height={32} alt="" />
        </button>
        <div className="rail-brand-text">
          <div className="rail-name">{t('app.name')}</div>
          <div className="rail-tagline">{t('app.tagline')}</div>
        </div>
        <button type="button" className="btn btn-quiet icon-btn" onClick={toggle} title={t('rail.collapse')} aria-label={t('rail.collapse')}>
          «
        </button>
      </div>

      <section className="rail-group">
        <h2 className="rail-heading">{t('rail.roles')}</h2>
        <div className="role-rail" role="listbox" aria-label={t('rail.roles')}>
          {roles.length === 0 && <p className="rail-empty">{t('rail.empty')}</p>}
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
        {error && <p className="rail-error">{shownText(error)}</p>}
        {shown.length === 0 && !error && <p className="rail-empty">{t('rail.empty')}</p>}
        <ul className="session-list">
          {shown.map((s) => (
            <li key={s.id} className="session-row" data-session={s.id} aria-current={s.id === sessionId ? 'page' : undefined}>
              {renaming?.id === s.id ? (
                <input
                  className="session-rename"
                  autoFocus
                  value={renaming.title}
                  aria-label={t('rail.rename')}
                  onChange={(e) => rail.store.dispatch({ kind: 'rename', id: s.id, title: e.target.value })}
                  onBlur={() => void rail.commitRename()}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' && !e.nativeEvent.isComposing) void rail.commitRename();
                    if (e.key === 'Escape') setRenaming(null);
                  }}
                />
              ) : (
                <button type="button" className="session-open" onClick={() => openSession(s.id)} title={s.title ?? s.id}>
                  {s.pinned && <span className="session-pin" aria-label={t('rail.pinned')}>📌</span>}
                  <span className="session-title">{s.title || t('rail.untitled')}</span>
                  {chat.session(s.id)?.running && <span className="session-live" aria-label={t('rail.running')} />}
                </button>
              )}
              <button
                type="button"
                className="btn btn-quiet icon-btn session-more"
                aria-label={t('rail.actions')}
                aria-expanded={menu === s.id}
                onClick={() => setMenu(menu === s.id ? null : s.id)}
              >
                ⋯
              </button>
              {menu === s.id && (
                <div className="session-menu" role="menu">
                  <button type="button" role="menuitem" onClick={() => setRenaming({ id: s.id, title: s.title ?? '' })}>
                    {t('rail.rename')}
                  </button>
                  <button type="button" role="menuitem" onClick={() => void rail.pin(s)}>
                    {s.pinned ? t('rail.unpin') : t('rail.pin')}
                  </button>
                  <button type="button" role="menuitem" onClick={() => void rail.exportOne(s)}>
                    {t('rail.export')}
                  </button>
                  <button type="button" role="menuitem" onClick={() => rail.ask('archive', s)}>
                    {t('rail.archive')}
                  </button>
                  <button type="button" role="menuitem" className="danger" onClick={() => rail.ask('delete', s)}>
                    {t('rail.delete')}
                  </button>
                </div>
              )}
              {asking?.session.id === s.id && (
                <RowConfirm asking={asking} onCancel={() => rail.store.dispatch({ kind: 'ask', asking: null })} onConfirm={() => void rail.confirmAsked()} />
              )}
            </li>
          ))}
        </ul>
      </section>

      {note && (
        <p className="rail-note" role="status">
          {note}
        </p>
      )}

      <div className="rail-foot">
        <CatDoor />
        <button type="button" className="btn btn-quiet rail-settings" onClick={() => navigate('/settings')}>
          ⚙ {t('rail.settings')}
        </button>
        <UpdateButton onManual={(url) => void openExternalUrl(url)} />
      </div>
      <div className="rail-resize" onPointerDown={startResize} role="separator" aria-orientation="vertical" aria-label={t('rail.resize')} />
    </aside>
  );
}

/** The way to the cat panel, with the active cat's name (or the nest's) and the points. */
function CatDoor() {
  const { t } = useI18n();
  const { catName, points } = useStore(catDoor);
  return (
    <button type="button" className="btn btn-quiet rail-cat" data-action="cat-panel" title={t('rail.catOpen')} onClick={() => navigate('/purrnest-panel')}>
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
