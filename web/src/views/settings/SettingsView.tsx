import {
  Suspense,
  lazy,
  useEffect,
  useRef,
  useState,
  type ComponentType,
  type KeyboardEvent,
  type LazyExoticComponent,
} from 'react';
import { useI18n } from '../../lib/i18n';
import { useNarrowWindow } from '../../lib/narrow';
import { navigate, replaceQuery, settingsAddress, settingsQuery, settingsQueryNamesTab, useAddress } from '../../router';
import { backToChatAddress } from '../../lib/generalModel';
import type { SectionProps } from './sectionProps';
import {
  DEFAULT_CONFIG_SUB,
  DEFAULT_SECTION,
  filterSections,
  resolveSection,
  sectionDef,
  sectionTitleKey,
  type SectionId,
} from './sections';

type SectionComponent = LazyExoticComponent<ComponentType<SectionProps>>;

const sectionModules = import.meta.glob<{ default: ComponentType<SectionProps> }>('./sections/*.tsx');
const sectionComponents = new Map<SectionId, SectionComponent>();

function sectionComponent(id: SectionId): SectionComponent {
  let component = sectionComponents.get(id);
  if (!component) {
    const load = sectionModules[`./sections/${id}.tsx`];
    if (!load) throw new Error(`settings section ${id} has no screen`);
    component = lazy(load);
    sectionComponents.set(id, component);
  }
  return component;
}

function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  if (target instanceof HTMLInputElement) {
    return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file'].includes(target.type);
  }
  return false;
}

export default function SettingsView({ active }: { active: boolean }) {
  const { t } = useI18n();
  const { search } = useAddress();
  const asked = settingsQuery(search);
  const word = asked.tab;
  const sub = asked.sub ?? DEFAULT_CONFIG_SUB;
  const focus = asked.focus;

  // A missing or unknown word opens the default section; later it leaves the section as it is.
  const [section, setSection] = useState<SectionId>(() => resolveSection(word) ?? DEFAULT_SECTION);
  const [seenWord, setSeenWord] = useState(word);
  if (active && word !== seenWord) {
    setSeenWord(word);
    const named = resolveSection(word);
    if (named !== null && named !== section) setSection(named);
  }

  // The address always names the shown section by its tab word.
  const tabWord = sectionDef(section).tab;
  useEffect(() => {
    if (!active) return;
    if (!settingsQueryNamesTab(window.location.search, tabWord)) replaceQuery({ tab: tabWord, section: null });
  }, [active, tabWord, search]);

  const [query, setQuery] = useState('');
  const searchRef = useRef<HTMLInputElement>(null);
  // A narrow window folds the section list behind a button above the section, which names the
  // section shown; choosing one, or Escape, folds it again.
  const narrow = useNarrowWindow();
  const [listOpen, setListOpen] = useState(false);
  const listToggle = useRef<HTMLButtonElement>(null);
  const listShown = !narrow || listOpen;
  useEffect(() => {
    if (listOpen && narrow) searchRef.current?.focus();
  }, [listOpen, narrow]);
  useEffect(() => {
    if (!active) return;
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key !== '/' || event.ctrlKey || event.metaKey || event.altKey) return;
      if (isTextField(event.target)) return;
      event.preventDefault();
      setListOpen(true);
      searchRef.current?.focus();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [active]);

  const titleOf = (id: SectionId) => t(sectionTitleKey(id));
  const shown = filterSections(query, titleOf);

  // A section chosen from the list (a click, Enter on it or in the search) takes the focus to its
  // title at every width: the eye goes to the section, and a narrow window folds the list away.
  const chosen = useRef(false);
  const select = (id: SectionId) => {
    setListOpen(false);
    chosen.current = true;
    if (id === section) focusTitle();
    setSection(id);
    replaceQuery({ tab: sectionDef(id).tab, section: null, sub: null, focus: null });
  };

  const onSearchKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter' && shown[0]) select(shown[0].id);
    if (event.key === 'Escape' && query !== '') {
      // The search empties first; the next Escape folds the list.
      event.stopPropagation();
      setQuery('');
    }
  };
  const onListKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== 'Escape' || !narrow || event.defaultPrevented) return;
    event.preventDefault();
    setListOpen(false);
    listToggle.current?.focus();
  };

  // Shown with the focus nowhere (a link of the chat that went with it, a button of a card that
  // went away), or chosen from the list: the focus lands on the section's title once it is on
  // screen, and Tab goes on into the section from there.
  const content = useRef<HTMLElement>(null);
  const focusTitle = (): boolean => {
    // The shown section's: the one it replaces may still be there, hidden, while it loads.
    const heading = [...(content.current?.querySelectorAll<HTMLElement>('h1, h2') ?? [])].find((h) => h.getClientRects().length > 0);
    if (!heading) return false;
    chosen.current = false;
    heading.tabIndex = -1;
    heading.focus({ preventScroll: true });
    return true;
  };
  useEffect(() => {
    const root = content.current;
    if (!active || !root) return;
    const land = (): boolean => {
      const a = document.activeElement as HTMLElement | null;
      const nowhere = !a || a === document.body || a.closest('[hidden]') !== null || a.getClientRects().length === 0;
      if (!nowhere && !chosen.current) return true;
      return focusTitle();
    };
    if (land()) return;
    const watch = new MutationObserver(() => land() && watch.disconnect());
    watch.observe(root, { childList: true, subtree: true });
    return () => watch.disconnect();
  }, [active, section]);

  const Screen = sectionComponent(section);
  const title = titleOf(section);

  return (
    <div className="settings-view" data-view="settings">
      <nav className="settings-nav" aria-label={t('settings.sections')}>
        <button type="button" className="btn btn-quiet settings-back" onClick={() => void backToChatAddress().then((to) => navigate(to))}>
          ← {t('settings.backToChat')}
        </button>
        {narrow && (
          <button
            ref={listToggle}
            type="button"
            className="btn settings-list-toggle"
            data-action="sections-open"
            aria-expanded={listOpen}
            aria-controls="settings-sections"
            onClick={() => setListOpen(!listOpen)}
          >
            <span aria-hidden="true">☰</span> <span className="visually-hidden">{t('settings.sections')}: </span>
            {title}
          </button>
        )}
        <div id="settings-sections" className="settings-nav-body" hidden={!listShown} onKeyDown={onListKey}>
          <input
            ref={searchRef}
            className="settings-search"
            type="search"
            value={query}
            placeholder={t('settings.searchPlaceholder')}
            aria-label={t('settings.search')}
            title={t('settings.searchHint')}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={onSearchKey}
          />
          <ul className="settings-list">
            {shown.map((s) => (
              <li key={s.id}>
                <a
                  href={settingsAddress(s.tab)}
                  className="settings-item"
                  aria-current={s.id === section ? 'page' : undefined}
                  data-section-id={s.id}
                  onClick={(e) => {
                    e.preventDefault();
                    select(s.id);
                  }}
                >
                  {titleOf(s.id)}
                </a>
              </li>
            ))}
            {shown.length === 0 && <li className="muted settings-empty">{t('settings.noMatch')}</li>}
          </ul>
        </div>
      </nav>
      <section
        ref={content}
        className="settings-content"
        data-section={section}
        data-sub={section === 'config' ? sub : undefined}
        aria-label={title}
      >
        <Suspense fallback={<p className="muted">{t('common.loading')}</p>}>
          <Screen id={section} title={title} sub={sub} focus={focus} active={active} />
        </Suspense>
      </section>
    </div>
  );
}
