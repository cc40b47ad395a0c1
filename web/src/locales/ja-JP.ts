import chatJaJP from './chat.ja-JP';
import purrnestJaJP from './purrnest.ja-JP';
import purrnestPanelJaJP from './purrnest-panel.ja-JP';
import relayJaJP from './relay.ja-JP';
import ocrJaJP from './ocr.ja-JP';
import settingsJaJP from './settings.ja-JP';
import catWindowJaJP from './catwindow.ja-JP';
import speechJaJP from './speech.ja-JP';
import type { Catalogue } from './zh-CN';

const jaJP: Catalogue = {
  'app.name': 'ゼルヴィク ワークベンチ',
  'app.tagline': 'ローカルファーストのデスクトップ AI ワークベンチ',
  'common.loading': '読み込み中…',
  'common.retry': '再試行',
  'common.back': '戻る',

  'view.chat': 'チャット',
  'view.settings': '設定',
  'view.legal': '規約',
  'view.purrnest': 'ねこの巣',
  'view.purrnestPanel': 'ねこパネル',

  'rail.label': 'ロールとセッション',
  'rail.roles': 'ロール',
  'rail.sessions': '最近のセッション',
  'rail.empty': 'まだありません',
  'rail.rolesUnread': 'ロールを読み込めませんでした',
  'rail.sessionsUnread': 'セッションを読み込めませんでした',
  'rail.settings': '設定',

  'settings.sections': '設定の項目',
  'settings.search': '設定を検索',
  'settings.searchHint': '/ キーで検索',
  'settings.noMatch': '一致する項目はありません',
  'settings.backToChat': 'チャットに戻る',

  'section.characters': 'ロールと定期タスク',
  'section.roles': 'モデルの役割',
  'section.providers': 'モデルプロバイダー',
  'section.config': '一般設定',
  'section.remote': 'リモートチャット',
  'section.plugins': 'スキル',
  'section.tts': '音声読み上げ',
  'section.asr': '音声入力',
  'section.ocr': '画像認識',
  'section.pets': 'アシスタント',
  'section.network': 'ネットワークプロキシ',
  'section.file_access': 'ファイルアクセス',
  'section.screenshot_permission': '画面収録の許可',
  'section.memory_context': '記憶とコンテキスト',
  'section.favorites': 'お気に入り',
  'section.token_stats': '使用量',
  'section.storage': 'データとメンテナンス',
  'section.debug_trace': 'デバッグトレース',
  'section.developer_tools': '開発者ツール',
  'section.language': '言語',
  'section.about': 'このアプリについて',

  'language.intro': '表示言語を選びます。ページ全体がすぐに切り替わり、選択はこのコンピューターに保存されます。',
  'language.current': '現在の言語',
  'language.loadFailed': '言語データを読み込めませんでした。もう一度お試しください',

  'legal.privacy': 'プライバシーポリシー',
  'legal.terms': '利用規約',
  'legal.tabs': 'ドキュメント',
  'legal.backToSettings': '設定に戻る',
  'legal.loadFailed': 'ドキュメントを読み込めませんでした',

  ...settingsJaJP,
  ...speechJaJP,
  ...ocrJaJP,
  ...chatJaJP,
  ...purrnestJaJP,
  ...purrnestPanelJaJP,
  ...relayJaJP,
  ...catWindowJaJP,
};

export default jaJP;
