// The built-in skill catalogue and the SKILL.md text of each row. Generated once from the
// catalogue table; edit the rows and texts together.

#include "skills/catalog_data.hpp"

namespace skills::data {

// A raw string that ends only at the closing parenthesis followed by json and a quote, so quotes
// and brackets inside need no C++ escapes, and a backslash would reach the JSON parser as written.
// JSON allows no comma after the last row, and one syntax slip makes the first catalogue use abort
// the process. Array order is the order callers see. Ids are strings with gaps (1, 5, 7 and 11 are
// absent), so an id is not a position: "10" sits at index 6. Keep each id and skill_name unique,
// since both lookups stop at the first match.
const std::string_view kCatalogJson = R"json([
  {
    "id": "2",
    "skill_name": "document-processor",
    "name": "文档处理器",
    "description": "处理 Word、PDF、Markdown 等多格式文档的读取、编辑、转换与排版。适用于文档整理、格式统一、跨格式迁移、摘要提炼等任务。",
    "icon_key": "file_text",
    "category": "办公协作",
    "tags": [
      "Word",
      "PDF",
      "Markdown",
      "格式转换"
    ],
    "version": "2.0.1",
    "author": "zelvik"
  },
  {
    "id": "3",
    "skill_name": "data-analysis-engine",
    "name": "数据分析引擎",
    "description": "执行表格数据分析、趋势识别并生成统计图表建议。适用于用户需要指标拆解、异常定位、趋势解释、可视化报告的任务。",
    "icon_key": "bar_chart",
    "category": "数据分析",
    "tags": [
      "统计图",
      "趋势",
      "报表",
      "可视化"
    ],
    "version": "1.0.0",
    "author": "zelvik"
  },
  {
    "id": "4",
    "skill_name": "spreadsheet-processor",
    "name": "表格处理器",
    "description": "支持 Excel/CSV 批量处理、公式计算、数据清洗和格式转换。适用于批量改表、字段标准化、报表口径统一等任务。",
    "icon_key": "spreadsheet",
    "category": "数据分析",
    "tags": [
      "Excel",
      "CSV",
      "清洗",
      "公式"
    ],
    "version": "1.1.0",
    "author": "zelvik"
  },
  {
    "id": "6",
    "skill_name": "web-data-extractor",
    "name": "网页信息采集",
    "description": "从网页提取结构化数据和正文内容，支持批量采集。适用于竞品监控、资讯汇总、网页字段抓取等任务。",
    "icon_key": "globe",
    "category": "效率工具",
    "tags": [
      "网页抓取",
      "结构化数据",
      "批量采集",
      "内容抽取"
    ],
    "version": "1.1.0",
    "author": "community"
  },
  {
    "id": "8",
    "skill_name": "translation-assistant",
    "name": "翻译助手",
    "description": "支持多语言文档翻译、术语统一和格式保留。适用于跨语言报告、本地化文案、双语材料整理等任务。",
    "icon_key": "languages",
    "category": "效率工具",
    "tags": [
      "翻译",
      "术语",
      "多语言",
      "排版保持"
    ],
    "version": "1.0.0",
    "author": "zelvik"
  },
  {
    "id": "9",
    "skill_name": "presentation-generator",
    "name": "演示文稿生成",
    "description": "根据内容大纲生成演示文稿结构，支持主题模板和图表建议。适用于路演、复盘汇报、方案讲解等任务。",
    "icon_key": "presentation",
    "category": "内容创作",
    "tags": [
      "PPT",
      "模板",
      "图表",
      "大纲"
    ],
    "version": "0.8.0",
    "author": "community"
  },
  {
    "id": "10",
    "skill_name": "image-processor",
    "name": "图片处理器",
    "description": "支持批量裁剪、压缩、水印和格式转换。适用于素材整理、电商图优化、批量导出等任务。",
    "icon_key": "image",
    "category": "内容创作",
    "tags": [
      "图片",
      "压缩",
      "水印",
      "裁剪"
    ],
    "version": "1.0.0",
    "author": "community"
  },
  {
    "id": "12",
    "skill_name": "contract-review",
    "name": "合同审查",
    "description": "进行合同条款分析、风险识别和修改建议。适用于商务合同初审、风险排查、版本比对等任务。",
    "icon_key": "scale",
    "category": "垂直行业",
    "tags": [
      "法律",
      "风险识别",
      "条款分析",
      "版本对比"
    ],
    "version": "0.5.0",
    "author": "community"
  },
  {
    "id": "13",
    "skill_name": "mac-finder-automation",
    "name": "Finder 自动化脚本包",
    "description": "通过 AppleScript 自动执行 Finder 批量重命名、标签整理与文件归档流程。适用于大量文件整理、归档和交付前清洗任务。",
    "icon_key": "monitor_cog",
    "category": "Mac 操作",
    "tags": [
      "Finder",
      "批量重命名",
      "标签",
      "文件整理"
    ],
    "version": "0.3.0",
    "author": "zelvik-labs"
  },
  {
    "id": "14",
    "skill_name": "mac-safari-tabs",
    "name": "Safari 标签管理",
    "description": "自动创建、整理 Safari 标签页并恢复工作会话。适用于固定站点巡检、晨间打开清单与会话恢复任务。",
    "icon_key": "globe",
    "category": "Mac 操作",
    "tags": [
      "Safari",
      "标签页",
      "阅读列表",
      "会话恢复"
    ],
    "version": "0.2.0",
    "author": "zelvik-labs"
  },
  {
    "id": "15",
    "skill_name": "mac-settings-navigator",
    "name": "系统设置导航器",
    "description": "快速跳转 macOS 系统设置分区，并提供自动化与辅助功能权限排查流程。适用于首次配置代理权限与故障排查任务。",
    "icon_key": "settings",
    "category": "Mac 操作",
    "tags": [
      "系统设置",
      "隐私权限",
      "辅助功能",
      "自动化"
    ],
    "version": "0.1.0",
    "author": "zelvik-labs"
  },
  {
    "id": "16",
    "skill_name": "mac-menu-actions",
    "name": "macOS 菜单栏指令集",
    "description": "按应用菜单栏路径执行命令，适用于 Finder、Safari、Xcode 等常见软件。",
    "icon_key": "menu",
    "category": "Mac 操作",
    "tags": [
      "菜单栏",
      "应用控制",
      "AppleScript",
      "UI自动化"
    ],
    "version": "0.2.0",
    "author": "zelvik-labs"
  },
  {
    "id": "17",
    "skill_name": "mac-shortcut-orchestrator",
    "name": "快捷键编排器",
    "description": "组合系统快捷键动作用于窗口切换、文本录入与命令触发。适用于跨应用重复操作的自动化任务。",
    "icon_key": "keyboard",
    "category": "Mac 操作",
    "tags": [
      "快捷键",
      "键盘宏",
      "输入自动化",
      "System Events"
    ],
    "version": "0.2.0",
    "author": "zelvik-labs"
  },
  {
    "id": "18",
    "skill_name": "mac-clipboard-pipeline",
    "name": "剪贴板流水线",
    "description": "在多个应用间串联剪贴板处理步骤，支持格式清洗、模板插入与快速粘贴。",
    "icon_key": "clipboard",
    "category": "Mac 操作",
    "tags": [
      "剪贴板",
      "格式化",
      "多应用粘贴",
      "文本处理"
    ],
    "version": "0.1.0",
    "author": "community"
  },
  {
    "id": "19",
    "skill_name": "git-workflow-assistant",
    "name": "Git 工作流助手",
    "description": "集成变更检查、分支规范与提交前校验，帮助团队减少低级发布问题。",
    "icon_key": "terminal",
    "category": "开发运维",
    "tags": [
      "Git",
      "提交",
      "分支",
      "变更检查"
    ],
    "version": "0.6.0",
    "author": "community"
  },
  {
    "id": "20",
    "skill_name": "cloud-deploy-keeper",
    "name": "云部署管家",
    "description": "统一管理部署前检查、环境变量核验与发布回滚入口，适配常见云平台。",
    "icon_key": "cloud",
    "category": "开发运维",
    "tags": [
      "部署",
      "CI/CD",
      "Cloudflare",
      "发布检查"
    ],
    "version": "0.4.0",
    "author": "community"
  },
  {
    "id": "21",
    "skill_name": "xcode-build-simulator",
    "name": "Xcode 编译与模拟器助手",
    "description": "自动打开 Xcode 工程、触发 Build/Run 并联动 iOS 模拟器。适用于本地开发调试、冒烟验证和演示前准备任务。",
    "icon_key": "terminal",
    "category": "Mac 操作",
    "tags": [
      "Xcode",
      "iOS",
      "Simulator",
      "Build"
    ],
    "version": "0.2.0",
    "author": "zelvik-labs"
  },
  {
    "id": "22",
    "skill_name": "vscode-workspace-automation",
    "name": "VS Code 工作区编排",
    "description": "自动打开 VS Code 工作区、拆分窗口并执行常用命令面板流程。适用于代码巡检、联调准备和多仓库切换任务。",
    "icon_key": "terminal",
    "category": "Mac 操作",
    "tags": [
      "VSCode",
      "Workspace",
      "窗口布局",
      "命令面板"
    ],
    "version": "0.2.0",
    "author": "zelvik-labs"
  },
  {
    "id": "23",
    "skill_name": "iterm-session-orchestrator",
    "name": "iTerm 会话编排器",
    "description": "自动创建 iTerm2 会话与标签页，并按预设顺序执行命令。适用于本地服务启动、日志跟踪和一键开发环境拉起。",
    "icon_key": "terminal",
    "category": "Mac 操作",
    "tags": [
      "iTerm2",
      "终端",
      "会话",
      "启动脚本"
    ],
    "version": "0.3.0",
    "author": "zelvik-labs"
  },
  {
    "id": "24",
    "skill_name": "notion-page-sync",
    "name": "Notion 页面同步助手",
    "description": "在 Notion 桌面端快速定位页面并插入标准化内容块。适用于会议纪要落档、日报周报同步与模板化记录任务。",
    "icon_key": "file_text",
    "category": "Mac 操作",
    "tags": [
      "Notion",
      "页面更新",
      "模板",
      "知识库"
    ],
    "version": "0.1.0",
    "author": "community"
  },
  {
    "id": "25",
    "skill_name": "wechat-desktop-assistant",
    "name": "微信桌面批处理",
    "description": "自动激活微信 Mac 客户端并执行搜索、会话定位、常用文本粘贴等操作。适用于客服回复、群公告同步和重复沟通任务。",
    "icon_key": "mail",
    "category": "Mac 操作",
    "tags": [
      "微信",
      "会话搜索",
      "快捷回复",
      "客服"
    ],
    "version": "0.1.0",
    "author": "community"
  },
  {
    "id": "26",
    "skill_name": "keynote-layout-automation",
    "name": "Keynote 演示排版助手",
    "description": "自动打开 Keynote 模板并执行常见排版快捷动作。适用于路演稿整理、复盘报告美化和演示前统一格式任务。",
    "icon_key": "presentation",
    "category": "Mac 操作",
    "tags": [
      "Keynote",
      "演示文稿",
      "排版",
      "模板"
    ],
    "version": "0.2.0",
    "author": "zelvik-labs"
  },
  {
    "id": "27",
    "skill_name": "numbers-sheet-automation",
    "name": "Numbers 表格自动化",
    "description": "自动打开 Numbers 文件并执行筛选、排序、导出等常见流程。适用于轻量报表更新、数据核对和表格批处理任务。",
    "icon_key": "spreadsheet",
    "category": "Mac 操作",
    "tags": [
      "Numbers",
      "表格",
      "筛选",
      "导出"
    ],
    "version": "0.2.0",
    "author": "zelvik-labs"
  },
  {
    "id": "28",
    "skill_name": "preview-pdf-automation",
    "name": "Preview PDF 快速处理",
    "description": "自动在 Preview 中打开 PDF 并执行批注、旋转、导出前检查。适用于合同审阅、文档交付和签字前核对任务。",
    "icon_key": "file_text",
    "category": "Mac 操作",
    "tags": [
      "Preview",
      "PDF",
      "批注",
      "导出"
    ],
    "version": "0.2.0",
    "author": "community"
  },
  {
    "id": "29",
    "skill_name": "local-file-ops",
    "name": "本地文件工坊",
    "description": "围绕已授权目录执行批量整理、重命名规划、归档与变更回执，适用于下载目录清理、交付包整理、资料归档等高频文件任务。",
    "icon_key": "file_text",
    "category": "效率工具",
    "tags": [
      "文件整理",
      "授权目录",
      "批量操作",
      "归档"
    ],
    "version": "1.0.0",
    "author": "zelvik"
  },
  {
    "id": "30",
    "skill_name": "command-diagnostics",
    "name": "命令诊断助手",
    "description": "执行项目检查命令并结构化解读日志，适用于构建失败定位、环境差异排查、发布前回归检查等工程场景。",
    "icon_key": "terminal",
    "category": "开发运维",
    "tags": [
      "run_command",
      "日志分析",
      "构建排障",
      "回归检查"
    ],
    "version": "1.0.0",
    "author": "zelvik"
  }
])json";

// Each entry pairs a skill_name with its whole text, built from adjacent literals that the
// compiler joins with nothing between them. Every line therefore carries its own \r\n; dropping
// one would run two lines together, and dropping the comma after the name would join it to the
// text. The front matter repeats the row: for id "2", plugin_id, display_name and version "2.0.1"
// must be changed in both places, as the lookups compare neither. Tags appear only in the JSON.
// Texts for ids 21 to 28 end with a script path section in place of the output rules.
const BuiltinText kBuiltinTexts[] = {
    {"document-processor",
     "---\r\n"
     "name: document-processor\r\n"
     "description: 处理 Word、PDF、Markdown 等多格式文档的读取、编辑、转换与排版。适用于文档整理、格式统一、跨格式迁移、摘要提炼等任务。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"2\"\r\n"
     "  display_name: \"文档处理器\"\r\n"
     "  category: \"办公协作\"\r\n"
     "  icon_key: \"file_text\"\r\n"
     "  version: \"2.0.1\"\r\n"
     "  author: \"zelvik\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "在多种文档格式之间保持内容准确和结构一致。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 确认源文件格式、目标格式和用途，先读取全文再动手。\r\n"
     "2. 梳理标题层级、列表、表格与图片，列出转换时易丢失的元素。\r\n"
     "3. 按目标格式重排内容，统一字体、编号和引用样式。\r\n"
     "4. 逐段对照原文核对，标出无法等价转换的部分。\r\n"
     "\r\n"
     "## 输出要求\r\n"
     "- 先给出处理结果或文件位置，再附变更摘要。\r\n"
     "- 无法保留的格式要单独列出并给出替代方案。\r\n"
    },
    {"data-analysis-engine",
     "---\r\n"
     "name: data-analysis-engine\r\n"
     "description: 执行表格数据分析、趋势识别并生成统计图表建议。适用于用户需要指标拆解、异常定位、趋势解释、可视化报告的任务。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"3\"\r\n"
     "  display_name: \"数据分析引擎\"\r\n"
     "  category: \"数据分析\"\r\n"
     "  icon_key: \"bar_chart\"\r\n"
     "  version: \"1.0.0\"\r\n"
     "  author: \"zelvik\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "把原始数据转化为可执行的业务结论。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 确认分析目标、指标口径和时间范围。\r\n"
     "2. 检查缺失值、重复行和异常值，说明清洗规则。\r\n"
     "3. 按维度拆解指标，识别趋势、拐点和异常区间。\r\n"
     "4. 为每个结论推荐合适的图表类型并给出理由。\r\n"
     "\r\n"
     "## 输出要求\r\n"
     "- 结论先行，每条结论附数据依据。\r\n"
     "- 注明数据局限和需要业务确认的假设。\r\n"
    },
    {"spreadsheet-processor",
     "---\r\n"
     "name: spreadsheet-processor\r\n"
     "description: 支持 Excel/CSV 批量处理、公式计算、数据清洗和格式转换。适用于批量改表、字段标准化、报表口径统一等任务。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"4\"\r\n"
     "  display_name: \"表格处理器\"\r\n"
     "  category: \"数据分析\"\r\n"
     "  icon_key: \"spreadsheet\"\r\n"
     "  version: \"1.1.0\"\r\n"
     "  author: \"zelvik\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "提升表格处理效率并降低人工改表错误率。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 读取表头和样例行，确认字段含义与数据类型。\r\n"
     "2. 制定清洗和标准化规则，先在小样本上试算。\r\n"
     "3. 批量执行公式计算、格式转换或合并拆分。\r\n"
     "4. 核对行数、汇总值和关键字段，确认没有误改。\r\n"
     "\r\n"
     "## 输出要求\r\n"
     "- 说明改动了哪些列、用了哪些规则。\r\n"
     "- 给出校验结果，列出需要人工复核的行。\r\n"
    },
    {"web-data-extractor",
     "---\r\n"
     "name: web-data-extractor\r\n"
     "description: 从网页提取结构化数据和正文内容，支持批量采集。适用于竞品监控、资讯汇总、网页字段抓取等任务。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"6\"\r\n"
     "  display_name: \"网页信息采集\"\r\n"
     "  category: \"效率工具\"\r\n"
     "  icon_key: \"globe\"\r\n"
     "  version: \"1.1.0\"\r\n"
     "  author: \"community\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "把网页内容转成可分析的数据资产。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 确认目标站点、需要的字段和采集范围。\r\n"
     "2. 分析页面结构，定位正文、列表和分页规律。\r\n"
     "3. 按字段抽取内容，去掉广告、导航和重复项。\r\n"
     "4. 抽样核对采集结果与原网页是否一致。\r\n"
     "\r\n"
     "## 输出要求\r\n"
     "- 以表格或 JSON 给出结构化结果并注明来源链接。\r\n"
     "- 说明采集失败或字段缺失的页面。\r\n"
    },
    {"translation-assistant",
     "---\r\n"
     "name: translation-assistant\r\n"
     "description: 支持多语言文档翻译、术语统一和格式保留。适用于跨语言报告、本地化文案、双语材料整理等任务。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"8\"\r\n"
     "  display_name: \"翻译助手\"\r\n"
     "  category: \"效率工具\"\r\n"
     "  icon_key: \"languages\"\r\n"
     "  version: \"1.0.0\"\r\n"
     "  author: \"zelvik\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "提供语义准确、语气一致、格式稳定的翻译结果。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 确认源语言、目标语言、读者对象和语气要求。\r\n"
     "2. 提取专有名词和术语，建立术语对照表。\r\n"
     "3. 按段落翻译，保留标题、列表、表格和代码块格式。\r\n"
     "4. 通读译文，检查漏译、误译和术语是否统一。\r\n"
     "\r\n"
     "## 输出要求\r\n"
     "- 输出完整译文，格式与原文保持一致。\r\n"
     "- 附术语对照表，并标出存疑的译法。\r\n"
    },
    {"presentation-generator",
     "---\r\n"
     "name: presentation-generator\r\n"
     "description: 根据内容大纲生成演示文稿结构，支持主题模板和图表建议。适用于路演、复盘汇报、方案讲解等任务。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"9\"\r\n"
     "  display_name: \"演示文稿生成\"\r\n"
     "  category: \"内容创作\"\r\n"
     "  icon_key: \"presentation\"\r\n"
     "  version: \"0.8.0\"\r\n"
     "  author: \"community\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "快速产出结构完整、叙事清晰的演示文稿草案。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 确认演示目的、听众和时长，定下核心信息。\r\n"
     "2. 搭建开场、论证、结论三段式大纲。\r\n"
     "3. 为每页写标题、要点和讲述备注，控制信息密度。\r\n"
     "4. 为数据页推荐图表形式，并给出配色与模板建议。\r\n"
     "\r\n"
     "## 输出要求\r\n"
     "- 按页给出标题、要点和备注。\r\n"
     "- 标出需要补充数据或素材的页面。\r\n"
    },
    {"image-processor",
     "---\r\n"
     "name: image-processor\r\n"
     "description: 支持批量裁剪、压缩、水印和格式转换。适用于素材整理、电商图优化、批量导出等任务。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"10\"\r\n"
     "  display_name: \"图片处理器\"\r\n"
     "  category: \"内容创作\"\r\n"
     "  icon_key: \"image\"\r\n"
     "  version: \"1.0.0\"\r\n"
     "  author: \"community\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "在保证画质的前提下完成批量图片处理。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 确认图片来源、数量、目标尺寸和输出格式。\r\n"
     "2. 先处理一张样图，确认裁剪、压缩和水印效果。\r\n"
     "3. 批量执行处理，输出到新目录，不覆盖原图。\r\n"
     "4. 抽查结果的清晰度、尺寸和文件大小。\r\n"
     "\r\n"
     "## 输出要求\r\n"
     "- 列出处理前后的尺寸与体积对比。\r\n"
     "- 说明失败或被跳过的文件及原因。\r\n"
    },
    {"contract-review",
     "---\r\n"
     "name: contract-review\r\n"
     "description: 进行合同条款分析、风险识别和修改建议。适用于商务合同初审、风险排查、版本比对等任务。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"12\"\r\n"
     "  display_name: \"合同审查\"\r\n"
     "  category: \"垂直行业\"\r\n"
     "  icon_key: \"scale\"\r\n"
     "  version: \"0.5.0\"\r\n"
     "  author: \"community\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "快速识别合同风险并给出可落地修改建议。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 确认合同类型、我方立场和关注重点。\r\n"
     "2. 逐条梳理主体、标的、价款、期限和违约责任。\r\n"
     "3. 标出不对等、模糊或缺失的条款，评估风险等级。\r\n"
     "4. 为高风险条款给出修改建议和替代表述。\r\n"
     "\r\n"
     "## 输出要求\r\n"
     "- 按风险高低列出问题条款与修改建议。\r\n"
     "- 提醒本结果不替代专业律师意见。\r\n"
    },
    {"mac-finder-automation",
     "---\r\n"
     "name: mac-finder-automation\r\n"
     "description: 通过 AppleScript 自动执行 Finder 批量重命名、标签整理与文件归档流程。适用于大量文件整理、归档和交付前清洗任务。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"13\"\r\n"
     "  display_name: \"Finder 自动化脚本包\"\r\n"
     "  category: \"Mac 操作\"\r\n"
     "  icon_key: \"monitor_cog\"\r\n"
     "  version: \"0.3.0\"\r\n"
     "  author: \"zelvik-labs\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "在 macOS 上稳定完成 Finder 文件整理，不破坏原文件结构。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 用 list_directory 与 read_file 了解目录结构和命名规律。\r\n"
     "2. 制定重命名、打标签和归档规则，先给用户确认。\r\n"
     "3. 用 mac_open_app 打开 Finder，借 mac_click_menu_item 与 mac_send_keystroke 执行操作。\r\n"
     "4. 再次用 list_directory 核对结果，确认没有遗漏。\r\n"
     "\r\n"
     "## 输出要求\r\n"
     "- 列出改动前后的文件名对照。\r\n"
     "- 说明无法处理的文件及原因。\r\n"
    },
    {"mac-safari-tabs",
     "---\r\n"
     "name: mac-safari-tabs\r\n"
     "description: 自动创建、整理 Safari 标签页并恢复工作会话。适用于固定站点巡检、晨间打开清单与会话恢复任务。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"14\"\r\n"
     "  display_name: \"Safari 标签管理\"\r\n"
     "  category: \"Mac 操作\"\r\n"
     "  icon_key: \"globe\"\r\n"
     "  version: \"0.2.0\"\r\n"
     "  author: \"zelvik-labs\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "将 Safari 标签页管理变成可重复、可审计的流程。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 确认需要打开、整理或恢复的站点清单。\r\n"
     "2. 用 mac_open_app 启动 Safari 并切到前台。\r\n"
     "3. 用 mac_list_menu_items 查看可用菜单，再用 mac_click_menu_item 新建或整理标签页。\r\n"
     "4. 核对已打开的标签页，与清单逐项对照。\r\n"
     "\r\n"
     "## 输出要求\r\n"
     "- 给出已打开的标签页清单。\r\n"
     "- 列出打开失败的站点及原因。\r\n"
    },
    {"mac-settings-navigator",
     "---\r\n"
     "name: mac-settings-navigator\r\n"
     "description: 快速跳转 macOS 系统设置分区，并提供自动化与辅助功能权限排查流程。适用于首次配置代理权限与故障排查任务。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"15\"\r\n"
     "  display_name: \"系统设置导航器\"\r\n"
     "  category: \"Mac 操作\"\r\n"
     "  icon_key: \"settings\"\r\n"
     "  version: \"0.1.0\"\r\n"
     "  author: \"zelvik-labs\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "帮助用户快速定位并修复 macOS 自动化相关权限问题。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 确认出错的功能和提示信息，判断缺少哪类权限。\r\n"
     "2. 用 mac_open_app 打开系统设置并进入对应分区。\r\n"
     "3. 逐项检查辅助功能、自动化和屏幕录制授权。\r\n"
     "4. 请用户授权后重试原操作，确认问题解决。\r\n"
     "\r\n"
     "## 输出要求\r\n"
     "- 给出需要打开的设置路径和勾选项。\r\n"
     "- 说明仍需用户手动完成的步骤。\r\n"
    },
    {"mac-menu-actions",
     "---\r\n"
     "name: mac-menu-actions\r\n"
     "description: 按应用菜单栏路径执行命令，适用于 Finder、Safari、Xcode 等常见软件。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"16\"\r\n"
     "  display_name: \"macOS 菜单栏指令集\"\r\n"
     "  category: \"Mac 操作\"\r\n"
     "  icon_key: \"menu\"\r\n"
     "  version: \"0.2.0\"\r\n"
     "  author: \"zelvik-labs\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "以“菜单栏路径”驱动 GUI 操作，降低脚本脆弱性。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 用 mac_get_frontmost_app 确认当前前台应用。\r\n"
     "2. 用 mac_list_menu_items 列出菜单结构，找到目标路径。\r\n"
     "3. 用 mac_click_menu_item 按路径执行菜单命令。\r\n"
     "4. 检查执行结果，菜单不存在时说明并停止。\r\n"
     "\r\n"
     "## 输出要求\r\n"
     "- 写明实际执行的菜单路径。\r\n"
     "- 失败时给出可用的相近菜单项。\r\n"
    },
    {"mac-shortcut-orchestrator",
     "---\r\n"
     "name: mac-shortcut-orchestrator\r\n"
     "description: 组合系统快捷键动作用于窗口切换、文本录入与命令触发。适用于跨应用重复操作的自动化任务。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"17\"\r\n"
     "  display_name: \"快捷键编排器\"\r\n"
     "  category: \"Mac 操作\"\r\n"
     "  icon_key: \"keyboard\"\r\n"
     "  version: \"0.2.0\"\r\n"
     "  author: \"zelvik-labs\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "将高频键盘动作封装为可复用的自动化步骤。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 确认目标应用、要完成的动作和快捷键组合。\r\n"
     "2. 用 mac_open_app 激活目标应用，确保焦点正确。\r\n"
     "3. 用 mac_send_keystroke 按顺序发送快捷键或文本。\r\n"
     "4. 每步之后确认界面状态，异常时立即停止。\r\n"
     "\r\n"
     "## 输出要求\r\n"
     "- 列出执行过的快捷键序列。\r\n"
     "- 说明需要用户确认的界面状态。\r\n"
    },
    {"mac-clipboard-pipeline",
     "---\r\n"
     "name: mac-clipboard-pipeline\r\n"
     "description: 在多个应用间串联剪贴板处理步骤，支持格式清洗、模板插入与快速粘贴。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"18\"\r\n"
     "  display_name: \"剪贴板流水线\"\r\n"
     "  category: \"Mac 操作\"\r\n"
     "  icon_key: \"clipboard\"\r\n"
     "  version: \"0.1.0\"\r\n"
     "  author: \"community\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "把跨应用复制/粘贴流程转成稳定流水线。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 用 read_clipboard 读取当前剪贴板内容。\r\n"
     "2. 按要求清洗格式、套用模板或提取字段。\r\n"
     "3. 用 write_clipboard 写回处理后的文本。\r\n"
     "4. 用 mac_open_app 切到目标应用，再用 mac_send_keystroke 粘贴。\r\n"
     "\r\n"
     "## 输出要求\r\n"
     "- 展示处理前后的文本对比。\r\n"
     "- 粘贴失败时保留剪贴板内容并说明原因。\r\n"
    },
    {"git-workflow-assistant",
     "---\r\n"
     "name: git-workflow-assistant\r\n"
     "description: 集成变更检查、分支规范与提交前校验，帮助团队减少低级发布问题。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"19\"\r\n"
     "  display_name: \"Git 工作流助手\"\r\n"
     "  category: \"开发运维\"\r\n"
     "  icon_key: \"terminal\"\r\n"
     "  version: \"0.6.0\"\r\n"
     "  author: \"community\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "在提交前自动完成最小必要检查并给出可执行修复建议。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 查看当前分支、未提交改动和与主干的差异。\r\n"
     "2. 检查分支命名、提交信息格式和大文件。\r\n"
     "3. 运行项目约定的格式化、检查和测试命令。\r\n"
     "4. 汇总问题，按先阻断后提醒的顺序给出修复建议。\r\n"
     "\r\n"
     "## 输出要求\r\n"
     "- 列出检查项与结果，阻断问题放在最前。\r\n"
     "- 给出可直接执行的修复命令。\r\n"
    },
    {"cloud-deploy-keeper",
     "---\r\n"
     "name: cloud-deploy-keeper\r\n"
     "description: 统一管理部署前检查、环境变量核验与发布回滚入口，适配常见云平台。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"20\"\r\n"
     "  display_name: \"云部署管家\"\r\n"
     "  category: \"开发运维\"\r\n"
     "  icon_key: \"cloud\"\r\n"
     "  version: \"0.4.0\"\r\n"
     "  author: \"community\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "把部署动作拆解成可审核的检查清单，降低发布风险。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 确认目标平台、环境和本次发布内容。\r\n"
     "2. 核对环境变量、密钥引用和配置差异。\r\n"
     "3. 列出构建、部署和健康检查步骤，标出风险点。\r\n"
     "4. 准备回滚入口，写明触发条件和操作方法。\r\n"
     "\r\n"
     "## 输出要求\r\n"
     "- 按发布前、发布中、发布后给出检查清单。\r\n"
     "- 回滚方案必须写明具体步骤。\r\n"
    },
    {"xcode-build-simulator",
     "---\r\n"
     "name: xcode-build-simulator\r\n"
     "description: 自动打开 Xcode 工程、触发 Build/Run 并联动 iOS 模拟器。适用于本地开发调试、冒烟验证和演示前准备任务。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"21\"\r\n"
     "  display_name: \"Xcode 编译与模拟器助手\"\r\n"
     "  category: \"Mac 操作\"\r\n"
     "  icon_key: \"terminal\"\r\n"
     "  version: \"0.2.0\"\r\n"
     "  author: \"zelvik-labs\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "在 macOS 上把 Xcode 的重复构建流程标准化并降低误操作。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 确认工程路径、目标 Scheme 和模拟器型号。\r\n"
     "2. 用 mac_open_app 打开 Xcode 并载入工程。\r\n"
     "3. 用 mac_send_keystroke 触发 Build 或 Run。\r\n"
     "4. 观察构建结果和模拟器状态，失败时汇总报错。\r\n"
     "\r\n"
     "## 脚本资源\r\n"
     "- `scripts/open_project_and_run.applescript`：打开指定工程并触发 Run，启动 iOS 模拟器。\r\n"
    },
    {"vscode-workspace-automation",
     "---\r\n"
     "name: vscode-workspace-automation\r\n"
     "description: 自动打开 VS Code 工作区、拆分窗口并执行常用命令面板流程。适用于代码巡检、联调准备和多仓库切换任务。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"22\"\r\n"
     "  display_name: \"VS Code 工作区编排\"\r\n"
     "  category: \"Mac 操作\"\r\n"
     "  icon_key: \"terminal\"\r\n"
     "  version: \"0.2.0\"\r\n"
     "  author: \"zelvik-labs\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "让 VS Code 的多仓库工作流可复用、可快速切换。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 确认要打开的工作区文件和窗口布局。\r\n"
     "2. 打开 VS Code 工作区，等待窗口就绪。\r\n"
     "3. 按预设拆分编辑器窗口并打开关键文件。\r\n"
     "4. 通过命令面板执行常用命令，确认结果。\r\n"
     "\r\n"
     "## 脚本资源\r\n"
     "- `scripts/open_workspace_and_split.applescript`：打开工作区并按预设拆分编辑器窗口。\r\n"
    },
    {"iterm-session-orchestrator",
     "---\r\n"
     "name: iterm-session-orchestrator\r\n"
     "description: 自动创建 iTerm2 会话与标签页，并按预设顺序执行命令。适用于本地服务启动、日志跟踪和一键开发环境拉起。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"23\"\r\n"
     "  display_name: \"iTerm 会话编排器\"\r\n"
     "  category: \"Mac 操作\"\r\n"
     "  icon_key: \"terminal\"\r\n"
     "  version: \"0.3.0\"\r\n"
     "  author: \"zelvik-labs\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "让终端启动脚本不依赖人工重复输入。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 确认需要的会话、标签页和每个标签页的命令。\r\n"
     "2. 启动 iTerm2，按清单创建会话与标签页。\r\n"
     "3. 按预设顺序在各标签页执行启动命令。\r\n"
     "4. 检查各标签页输出，报告启动失败的服务。\r\n"
     "\r\n"
     "## 脚本资源\r\n"
     "- `scripts/new_tabs_and_commands.applescript`：新建标签页并依次执行预设命令。\r\n"
    },
    {"notion-page-sync",
     "---\r\n"
     "name: notion-page-sync\r\n"
     "description: 在 Notion 桌面端快速定位页面并插入标准化内容块。适用于会议纪要落档、日报周报同步与模板化记录任务。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"24\"\r\n"
     "  display_name: \"Notion 页面同步助手\"\r\n"
     "  category: \"Mac 操作\"\r\n"
     "  icon_key: \"file_text\"\r\n"
     "  version: \"0.1.0\"\r\n"
     "  author: \"community\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "把 Notion 记录流程模板化，减少人工重复切换。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 确认目标页面、内容模板和要插入的信息。\r\n"
     "2. 激活 Notion 桌面端，用快速查找定位页面。\r\n"
     "3. 按模板整理内容块，粘贴到页面的指定位置。\r\n"
     "4. 核对插入结果，确认格式和层级正确。\r\n"
     "\r\n"
     "## 脚本资源\r\n"
     "- `scripts/open_notion_quick_find.applescript`：激活 Notion 并打开快速查找定位页面。\r\n"
    },
    {"wechat-desktop-assistant",
     "---\r\n"
     "name: wechat-desktop-assistant\r\n"
     "description: 自动激活微信 Mac 客户端并执行搜索、会话定位、常用文本粘贴等操作。适用于客服回复、群公告同步和重复沟通任务。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"25\"\r\n"
     "  display_name: \"微信桌面批处理\"\r\n"
     "  category: \"Mac 操作\"\r\n"
     "  icon_key: \"mail\"\r\n"
     "  version: \"0.1.0\"\r\n"
     "  author: \"community\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "提升微信桌面端高频沟通任务的处理效率。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 确认联系人或群名称，以及要发送的文本。\r\n"
     "2. 激活微信 Mac 客户端，用搜索定位会话。\r\n"
     "3. 粘贴准备好的文本，发送前请用户确认。\r\n"
     "4. 记录已处理的会话，汇总未找到的联系人。\r\n"
     "\r\n"
     "## 脚本资源\r\n"
     "- `scripts/search_contact_and_paste.applescript`：搜索联系人并把剪贴板文本粘贴到输入框。\r\n"
    },
    {"keynote-layout-automation",
     "---\r\n"
     "name: keynote-layout-automation\r\n"
     "description: 自动打开 Keynote 模板并执行常见排版快捷动作。适用于路演稿整理、复盘报告美化和演示前统一格式任务。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"26\"\r\n"
     "  display_name: \"Keynote 演示排版助手\"\r\n"
     "  category: \"Mac 操作\"\r\n"
     "  icon_key: \"presentation\"\r\n"
     "  version: \"0.2.0\"\r\n"
     "  author: \"zelvik-labs\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "将 Keynote 排版准备流程标准化，缩短制作时间。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 确认使用的模板、页数和排版要求。\r\n"
     "2. 打开 Keynote 模板并新建演示文稿。\r\n"
     "3. 执行统一字体、对齐和版式等快捷动作。\r\n"
     "4. 逐页检查版式，列出需要手动调整的页面。\r\n"
     "\r\n"
     "## 脚本资源\r\n"
     "- `scripts/open_template_and_prepare.applescript`：打开模板并完成排版前的准备动作。\r\n"
    },
    {"numbers-sheet-automation",
     "---\r\n"
     "name: numbers-sheet-automation\r\n"
     "description: 自动打开 Numbers 文件并执行筛选、排序、导出等常见流程。适用于轻量报表更新、数据核对和表格批处理任务。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"27\"\r\n"
     "  display_name: \"Numbers 表格自动化\"\r\n"
     "  category: \"Mac 操作\"\r\n"
     "  icon_key: \"spreadsheet\"\r\n"
     "  version: \"0.2.0\"\r\n"
     "  author: \"zelvik-labs\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "让 Numbers 的常规处理动作可复用、可追踪。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 确认表格文件、要处理的工作表和导出格式。\r\n"
     "2. 打开 Numbers 文件并定位到目标表格。\r\n"
     "3. 执行筛选、排序等处理，记录每一步条件。\r\n"
     "4. 导出结果并核对行数与关键数值。\r\n"
     "\r\n"
     "## 脚本资源\r\n"
     "- `scripts/open_sheet_and_prepare_export.applescript`：打开表格并准备导出设置。\r\n"
    },
    {"preview-pdf-automation",
     "---\r\n"
     "name: preview-pdf-automation\r\n"
     "description: 自动在 Preview 中打开 PDF 并执行批注、旋转、导出前检查。适用于合同审阅、文档交付和签字前核对任务。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"28\"\r\n"
     "  display_name: \"Preview PDF 快速处理\"\r\n"
     "  category: \"Mac 操作\"\r\n"
     "  icon_key: \"file_text\"\r\n"
     "  version: \"0.2.0\"\r\n"
     "  author: \"community\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "把 Preview 的 PDF 处理流程转成标准动作，降低遗漏。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 确认 PDF 文件、需要的批注和导出要求。\r\n"
     "2. 在 Preview 中打开 PDF，检查页数和方向。\r\n"
     "3. 执行旋转、批注等操作，逐页确认效果。\r\n"
     "4. 导出前核对签字页和关键页面，再导出。\r\n"
     "\r\n"
     "## 脚本资源\r\n"
     "- `scripts/open_pdf_and_rotate.applescript`：打开 PDF 并按需旋转页面。\r\n"
    },
    {"local-file-ops",
     "---\r\n"
     "name: local-file-ops\r\n"
     "description: 围绕已授权目录执行批量整理、重命名规划、归档与变更回执，适用于下载目录清理、交付包整理、资料归档等高频文件任务。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"29\"\r\n"
     "  display_name: \"本地文件工坊\"\r\n"
     "  category: \"效率工具\"\r\n"
     "  icon_key: \"file_text\"\r\n"
     "  version: \"1.0.0\"\r\n"
     "  author: \"zelvik\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "在不越权、不误删的前提下，把杂乱文件整理为可交付结构。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 用 list_directory、get_file_info 与 read_file 摸清授权目录现状。\r\n"
     "2. 制定目录结构和重命名计划，经用户确认后执行。\r\n"
     "3. 用 create_directory、move_entry、copy_entry、write_file 整理；delete_entry 仅在确认后使用。\r\n"
     "4. 再次列出目录，核对结果。\r\n"
     "\r\n"
     "## 输出要求\r\n"
     "- 给出变更回执：新建、移动、复制、删除各列清单。\r\n"
     "- 未执行的操作说明原因。\r\n"
    },
    {"command-diagnostics",
     "---\r\n"
     "name: command-diagnostics\r\n"
     "description: 执行项目检查命令并结构化解读日志，适用于构建失败定位、环境差异排查、发布前回归检查等工程场景。\r\n"
     "metadata:\r\n"
     "  plugin_id: \"30\"\r\n"
     "  display_name: \"命令诊断助手\"\r\n"
     "  category: \"开发运维\"\r\n"
     "  icon_key: \"terminal\"\r\n"
     "  version: \"1.0.0\"\r\n"
     "  author: \"zelvik\"\r\n"
     "---\r\n"
     "\r\n"
     "# 目标\r\n"
     "把“命令报错”转成可复现、可修复、可回归验证的问题清单。\r\n"
     "\r\n"
     "## 执行步骤\r\n"
     "1. 用 get_system_info 了解系统、版本与工具链。\r\n"
     "2. 用 run_command 复现失败的命令，保留完整输出。\r\n"
     "3. 从日志中定位首个真正的错误，区分根因与连锁报错。\r\n"
     "4. 给出修复建议后再次运行命令，验证是否解决。\r\n"
     "\r\n"
     "## 输出要求\r\n"
     "- 按问题列出现象、根因、修复和验证命令。\r\n"
     "- 无法复现的问题说明所需信息。\r\n"
    },
};

// Derived from the array, so adding or removing an entry needs no edit here: 26 entries of equal
// size divide to 26, and the text lookup walks indexes 0 to 25. The comma after the last entry
// adds no element. It has to stay below the array in this file, because sizeof needs the complete
// type, whose length comes from the initialiser. It counts texts, not JSON rows, so a row added
// without a text leaves it unchanged, and looking up that row's skill_name gives nullopt.
const std::size_t kBuiltinTextCount = sizeof(kBuiltinTexts) / sizeof(kBuiltinTexts[0]);

}  // namespace skills::data
