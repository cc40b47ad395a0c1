import chatEnUS from './chat.en-US';
import purrnestEnUS from './purrnest.en-US';
import purrnestPanelEnUS from './purrnest-panel.en-US';
import relayEnUS from './relay.en-US';
import ocrEnUS from './ocr.en-US';
import settingsEnUS from './settings.en-US';
import catWindowEnUS from './catwindow.en-US';
import speechEnUS from './speech.en-US';
import type { Catalogue } from './zh-CN';

const enUS: Catalogue = {
  'app.name': 'Zelvik Workbench',
  'app.tagline': 'A local-first desktop AI workbench',
  'common.loading': 'Loading…',
  'common.retry': 'Retry',
  'common.back': 'Back',

  'view.chat': 'Chat',
  'view.settings': 'Settings',
  'view.legal': 'Legal',
  'view.purrnest': 'Purrnest',
  'view.purrnestPanel': 'Purrnest panel',

  'rail.label': 'Roles and sessions',
  'rail.roles': 'Roles',
  'rail.sessions': 'Recent sessions',
  'rail.empty': 'Nothing here yet',
  'rail.rolesUnread': 'The roles could not be read',
  'rail.sessionsUnread': 'The sessions could not be read',
  'rail.settings': 'Settings',

  'settings.sections': 'Settings sections',
  'settings.search': 'Search settings',
  'settings.searchHint': 'Press / to search',
  'settings.noMatch': 'No matching section',
  'settings.backToChat': 'Back to chat',

  'section.characters': 'Roles and scheduled tasks',
  'section.roles': 'Model tiers',
  'section.providers': 'Model providers',
  'section.config': 'General',
  'section.remote': 'Remote chat',
  'section.plugins': 'Skills',
  'section.tts': 'Speech output',
  'section.asr': 'Speech input',
  'section.ocr': 'Image recognition',
  'section.pets': 'Assistants',
  'section.network': 'Network proxy',
  'section.file_access': 'File access',
  'section.screenshot_permission': 'Screen capture',
  'section.memory_context': 'Memory and context',
  'section.favorites': 'Favorites',
  'section.token_stats': 'Usage',
  'section.storage': 'Data and maintenance',
  'section.debug_trace': 'Debug traces',
  'section.developer_tools': 'Developer tools',
  'section.language': 'Language',
  'section.about': 'About',

  'language.intro': 'Choose the interface language. The whole page switches at once; the choice is kept on this computer.',
  'language.current': 'Current language',
  'language.loadFailed': 'Could not load the language, please try again',

  'legal.privacy': 'Privacy policy',
  'legal.terms': 'Terms of use',
  'legal.tabs': 'Documents',
  'legal.backToSettings': 'Back to settings',
  'legal.loadFailed': 'Could not load the document',

  ...settingsEnUS,
  ...speechEnUS,
  ...ocrEnUS,
  ...chatEnUS,
  ...purrnestEnUS,
  ...purrnestPanelEnUS,
  ...relayEnUS,
  ...catWindowEnUS,
};

export default enUS;
