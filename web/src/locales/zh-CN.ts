// The page's texts in Simplified Chinese: the default language and the reference catalogue.
import chatZhCN from './chat.zh-CN';
import purrnestZhCN from './purrnest.zh-CN';
import purrnestPanelZhCN from './purrnest-panel.zh-CN';
import relayZhCN from './relay.zh-CN';
import ocrZhCN from './ocr.zh-CN';
import settingsZhCN from './settings.zh-CN';
import catWindowZhCN from './catwindow.zh-CN';
import speechZhCN from './speech.zh-CN';

const zhCN = {
  'app.name': '泽维克工作台',
  'app.tagline': '本地优先的桌面 AI 工作台',
  'common.loading': '加载中…',
  'common.retry': '重试',
  'common.back': '返回',

  'view.chat': '对话',
  'view.settings': '设置',
  'view.legal': '法律条款',
  'view.purrnest': '猫咪窝',
  'view.purrnestPanel': '猫咪面板',

  'rail.label': '角色与会话',
  'rail.roles': '角色',
  'rail.sessions': '最近会话',
  'rail.empty': '暂无内容',
  'rail.rolesUnread': '未能读取角色',
  'rail.sessionsUnread': '未能读取会话',
  'rail.settings': '设置',

  'settings.sections': '设置分区',
  'settings.search': '搜索设置',
  'settings.searchHint': '按 / 键搜索',
  'settings.noMatch': '没有匹配的分区',
  'settings.backToChat': '返回对话',

  'section.characters': '角色与定时任务',
  'section.roles': '模型分工',
  'section.providers': '模型服务商',
  'section.config': '通用配置',
  'section.remote': '远程对话',
  'section.plugins': '技能插件',
  'section.tts': '语音播报',
  'section.asr': '语音输入',
  'section.ocr': '图像识别',
  'section.pets': '智能助手',
  'section.network': '网络代理',
  'section.file_access': '文件访问',
  'section.screenshot_permission': '截屏权限',
  'section.memory_context': '记忆与上下文',
  'section.favorites': '收藏',
  'section.token_stats': '用量统计',
  'section.storage': '数据与维护',
  'section.debug_trace': '调试追踪',
  'section.developer_tools': '开发者工具',
  'section.language': '语言',
  'section.about': '关于',

  'language.intro': '选择界面语言。切换后整个页面立即使用新语言，设置保存在本机。',
  'language.current': '当前语言',
  'language.loadFailed': '语言包加载失败，请稍后重试',

  'legal.privacy': '隐私政策',
  'legal.terms': '用户协议',
  'legal.tabs': '文档',
  'legal.backToSettings': '返回设置',
  'legal.loadFailed': '文档加载失败',

  ...settingsZhCN,
  ...speechZhCN,
  ...ocrZhCN,
  ...chatZhCN,
  ...purrnestZhCN,
  ...purrnestPanelZhCN,
  ...relayZhCN,
  ...catWindowZhCN,
} as const;

export type MessageKey = keyof typeof zhCN;
export type Catalogue = Record<MessageKey, string>;

export default zhCN satisfies Catalogue;
