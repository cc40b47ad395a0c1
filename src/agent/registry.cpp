// The tool table (every built-in row with its body), the rows other modules add, the registry
// views of them and the tool lists of a turn.

#include "agent/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "agent/code_tool.hpp"
#include "agent/fs_read_tools.hpp"
#include "agent/fs_write_tools.hpp"
#include "agent/runner.hpp"
#include "agent/search_tools.hpp"
#include "agent/skill_tools.hpp"
#include "agent/system_tools.hpp"
#include "agent/tool.hpp"
#include "agent/web/web_tools.hpp"
#include "settings/config.hpp"

namespace agent {

namespace {

// Body of the five `mac_` rows. It passes on the called name, so one function serves them all, and
// a row found through find_tool still has something to run although never_offered keeps it out of
// the turn's lists.
ToolResult platform_only(const ToolCall& call) { return platform_only_tool(call.name, call.args); }

// Body of `call_pet`, `delegate_task` and `ask_clarification`, whose host is the turn. Running one
// of them through run_tool_row does none of the work and returns a failure that names the tool;
// `write_todos` is hosted by the turn as well but has a body of its own.
ToolResult turn_hosted(const ToolCall& call) {
  return tool_result_failure(fmt::format("{} 由 Agent 运行时托管执行，不支持在通用工具入口直接调用", call.name));
}

// They belong to other desktop platforms or capture nothing here.
bool never_offered(const ToolOffer&) { return false; }
// Reads the configuration inside the offer and not a stored copy, so the switch counts for the
// next list that is built from a changed configuration. Both web rows use it, so they appear and
// vanish together.
bool while_web_search_enabled(const ToolOffer& o) { return o.general.web_search_enabled; }
bool while_sandbox_enabled(const ToolOffer& o) { return o.general.sandbox_enabled; }

// Registry order is part of the contract: every tool list keeps it.
const std::vector<Tool> kTools = {
    {.name = "list_directory",
     .description = "列出指定目录下的文件和子目录。\n\n用法:\n- 返回每个条目的名称、类型（file/folder）、大小和修改时间\n- 路径必须在用户已授权的目录内\n- 只能列出目录，不能读取文件（读取文件请用 read_file）\n- 不会递归子目录，仅显示直接子项",
     .schema = R"json({"properties":{"path":{"description":"要列出内容的目录路径（绝对路径或相对路径均可，支持 ~ 表示用户目录）","type":"string"}},"required":["path"],"type":"object"})json",
     .concurrent = true,
     .path_args = ToolPaths::Path,
     .run = [](const ToolCall& c) { return list_directory_tool(c.args, c.ctx); }},
    {.name = "read_file",
     .description = "读取指定文件的文本内容。\n\n用法:\n- 返回内容带行号前缀（格式: LINE_NUMBER|内容），方便定位和使用 update_file/update_file_by_range 精确编辑\n- 可用 offset 和 limit 参数只读取文件的指定范围（适合大文件），对大文件只读需要的部分\n- 读取空文件会返回提示\n- 仅支持文本文件（UTF-8），不支持二进制文件\n- 修改前必须先用此工具读取文件内容，对已有文件先读取上下文再修改，先定位目标片段再动手\n- 路径必须在用户已授权的目录内",
     .schema = R"json({"properties":{"limit":{"description":"从 offset 开始最多读取的行数。仅在需要读取部分内容时使用","minimum":1,"type":"integer"},"offset":{"description":"起始行号（从 1 开始）。仅在需要读取部分内容时使用","minimum":1,"type":"integer"},"path":{"description":"要读取的文件路径（绝对路径或相对路径均可）","type":"string"}},"required":["path"],"type":"object"})json",
     .concurrent = true,
     .path_args = ToolPaths::Path,
     .run = [](const ToolCall& c) { return read_file_tool(c.args, c.ctx); },
     .reads_files = true},
    {.name = "get_file_info",
     .description = "获取文件或目录的元信息：大小、修改时间、是否为目录、权限等。\n\n用法:\n- 快速了解文件是否存在、大小和类型，无需读取完整内容\n- 路径必须在用户已授权的目录内",
     .schema = R"json({"properties":{"path":{"description":"文件或目录路径","type":"string"}},"required":["path"],"type":"object"})json",
     .concurrent = true,
     .path_args = ToolPaths::Path,
     .run = [](const ToolCall& c) { return get_file_info_tool(c.args, c.ctx); }},
    {.name = "grep_files",
     .description = "在文件内容中搜索匹配正则表达式的行。基于 ripgrep 实现，速度极快。\n\n用法:\n- 优先使用此工具搜索文件内容，不要用 run_command 执行 grep/rg\n- 支持完整正则表达式语法（如 \"log.*Error\"、\"fn\\s+\\w+\"）\n- 可用 glob 参数过滤文件类型（如 \"*.rs\"、\"*.{ts,tsx}\"）\n- 默认返回匹配的文件路径列表；设置 include_content=true 可显示匹配行内容\n- 大小写不敏感搜索：设置 case_insensitive=true",
     .schema = R"json({"properties":{"case_insensitive":{"description":"是否大小写不敏感（默认 false）","type":"boolean"},"glob":{"description":"Glob 过滤模式（如 \"*.rs\"、\"*.{ts,tsx}\"），仅搜索匹配的文件","type":"string"},"include_content":{"description":"是否显示匹配行内容（默认 false，仅返回文件路径列表）","type":"boolean"},"max_results":{"description":"最大返回结果数（默认 100）","maximum":500,"minimum":1,"type":"integer"},"path":{"description":"搜索的起始目录或文件路径（默认为当前工作目录）","type":"string"},"pattern":{"description":"要搜索的正则表达式","type":"string"}},"required":["pattern"],"type":"object"})json",
     .concurrent = true,
     .path_args = ToolPaths::Path,
     .run = [](const ToolCall& c) { return grep_files_tool(c.args, c.ctx); },
     .reads_files = true},
    {.name = "glob_files",
     .description = "按文件名 Glob 模式查找文件。速度快，适用于任意大小的代码库。\n\n用法:\n- 使用此工具按名称模式查找文件，不要用 run_command 执行 find\n- 支持 Glob 模式如 \"**/*.rs\"、\"src/**/*.ts\"、\"*.json\"\n- 返回匹配的文件路径，按修改时间排序\n- 最多返回 200 个结果",
     .schema = R"json({"properties":{"path":{"description":"搜索的起始目录（默认为当前工作目录）","type":"string"},"pattern":{"description":"Glob 模式（如 \"**/*.rs\"、\"src/**/*.ts\"）","type":"string"}},"required":["pattern"],"type":"object"})json",
     .concurrent = true,
     .path_args = ToolPaths::Path,
     .run = [](const ToolCall& c) { return glob_files_tool(c.args, c.ctx); }},
    {.name = "read_clipboard",
     .description = "读取系统剪贴板中的文本内容。",
     .schema = R"json({"properties":{},"type":"object"})json",
     .concurrent = true,
     .run = [](const ToolCall&) { return read_clipboard_tool(); },
     .reads_desktop = true},
    {.name = "get_system_info",
     .description = "获取当前电脑的系统信息：操作系统、CPU、内存、磁盘使用情况、主机名等。",
     .schema = R"json({"properties":{},"type":"object"})json",
     .concurrent = true,
     .run = [](const ToolCall&) { return get_system_info_tool(); },
     .reads_desktop = true},
    {.name = "take_screenshot",
     .description = "截取当前屏幕并返回截图路径。默认保存到临时目录；可选在截图前最小化指定应用（仅 macOS），并执行 OCR 提取屏幕文字，方便模型读取界面信息。",
     .schema = R"json({"properties":{"extract_text":{"description":"可选，是否执行 OCR 文本提取（默认 true）。","type":"boolean"},"minimize_app_before_capture":{"description":"可选，是否在截图前先最小化应用（仅 macOS，默认 false）。","type":"boolean"},"minimize_app_name":{"description":"可选，要最小化的应用名称（仅 macOS）。不传时默认最小化当前前台应用。","type":"string"},"path":{"description":"可选，截图输出路径（建议 .png）。不传则保存到临时目录。","type":"string"},"wait_ms_after_minimize":{"description":"可选，最小化后等待毫秒数（0-5000，默认 300）。","maximum":5000,"minimum":0,"type":"integer"}},"type":"object"})json",
     .path_args = ToolPaths::OutputFile,
     .run = [](const ToolCall& c) { return take_screenshot_tool(c.args, c.ctx); },
     .offered = never_offered,
     .reads_desktop = true},
    {.name = "mac_get_frontmost_app",
     .description = "获取当前位于前台（正在聚焦）的 macOS 应用名称。仅支持 macOS。",
     .schema = R"json({"properties":{},"type":"object"})json",
     .concurrent = true,
     .run = platform_only,
     .offered = never_offered,
     .reads_desktop = true},
    {.name = "mac_list_menu_items",
     .description = "读取指定 macOS 应用某个菜单栏项下的菜单项名称（例如 File/Edit）。仅支持 macOS，且需要系统允许辅助功能权限。",
     .schema = R"json({"properties":{"app_name":{"description":"应用名称，例如 Finder、Safari、Xcode","type":"string"},"menu_name":{"description":"菜单栏名称，例如 File、Edit、Window（需与系统语言一致）","type":"string"}},"required":["app_name","menu_name"],"type":"object"})json",
     .concurrent = true,
     .run = platform_only,
     .offered = never_offered,
     .reads_desktop = true},
    {.name = "list_skills",
     .description = "列出当前已安装的 Agent Skills（技能）及其用途，便于选择要加载的技能。",
     .schema = R"json({"properties":{},"type":"object"})json",
     .concurrent = true,
     .run = [](const ToolCall&) { return list_skills_tool(); },
     .pet = PetOffer::Never},
    {.name = "load_skill",
     .description = "加载已安装技能的完整指令内容。参数 skill 支持技能名、显示名或插件 ID。",
     .schema = R"json({"properties":{"skill":{"description":"技能名（如 document-processor）、显示名（如 文档处理器）或插件 ID","type":"string"}},"required":["skill"],"type":"object"})json",
     .concurrent = true,
     .run = [](const ToolCall& c) { return load_skill_tool(c.args); },
     .pet = PetOffer::Never},
    {.name = "call_pet",
     .description = "调度已配置的智能助手执行独立子任务。通过 pet_id 选择助手，助手会在独立上下文中处理 task，并返回文本结果。\n\n协作规则:\n- 当任务可拆分，且助手更适合执行时，优先调用 call_pet，而不是输出 /pet 文本指令\n- 参数约定：pet_id 选择助手；task 写清子任务；context 用于传递主流程约束与补充信息\n- call_pet 回传的是结构化文本结果，你需要吸收其结论，再统一整理成最终回复\n- 重要：助手没有工具能力，无法读写文件或执行命令。如果子任务涉及生成文件内容，助手只会在回复中返回文件内容文本，你需要自己调用 write_file 将内容保存到正确路径",
     .schema = R"json({"properties":{"context":{"description":"可选，补充给助手的上下文信息（如主任务目标、约束、输出格式）","type":"string"},"pet_id":{"description":"助手 ID（在设置-智能助手中配置，例如 fox_scout）","type":"string"},"task":{"description":"交给助手执行的具体子任务","type":"string"}},"required":["pet_id","task"],"type":"object"})json",
     .host = ToolHost::Turn,
     .run = turn_hosted,
     .pet = PetOffer::Never},
    {.name = "delegate_task",
     .description = "将独立的长上下文子任务委派给通用子 Agent 处理，节省主对话的 token 消耗。适用场景：\n- 需要处理大段文本但结果较短（如总结文章、翻译段落、提取信息）\n- 多个相互独立的子任务，各自处理后只需要最终结果\n- 输入内容在后续对话中不再需要，只需保留处理结果\n\n注意事项：\n- task 字段写清楚子任务要求和预期输出格式\n- input 字段传入需要处理的完整长文本内容\n- 子 Agent 没有工具能力，只能做纯文本处理\n- 子 Agent 的完整输入不会进入主对话上下文，只有精简的处理结果会返回\n- 不适合需要读写文件、执行命令等需要工具的任务",
     .schema = R"json({"properties":{"input":{"description":"需要处理的长文本内容（文章、文档、数据等）。这些内容不会进入主对话上下文","type":"string"},"output_hint":{"description":"可选，对输出格式的额外要求（如「用列表格式」「不超过200字」「返回JSON格式」）","type":"string"},"task":{"description":"子任务描述，说明需要对 input 做什么处理（如「请总结以下文章的核心观点」「请翻译以下内容为中文」「请从以下文本中提取所有日期和事件」）","type":"string"}},"required":["task","input"],"type":"object"})json",
     .concurrent = true,
     .host = ToolHost::Turn,
     .run = turn_hosted},
    {.name = "read_character_memory_detail",
     .description = "读取当前聊天对象的子记忆详情。系统提示词中已注入记忆索引（index.md），当你需要某条记忆的完整内容时，通过 slug 调用此工具获取。\n\n记忆操作规则:\n- 读取注入的记忆索引时不要重复 read_file\n- 更新子记忆时，用 write_file 写入 memory/ 下对应的 md 文件，并同步更新 memory/index.md 中的摘要\n- 未发生实质变化时不要重复写入",
     .schema = R"json({"properties":{"slug":{"description":"记忆条目的 slug 标识（对应索引中 ## 后的名称）","type":"string"}},"required":["slug"],"type":"object"})json",
     .concurrent = true,
     .run = [](const ToolCall& c) { return read_character_memory_detail_tool(c.args, c.ctx); }},
    {.name = "recall_chat_history",
     .description = "搜索历史会话记录。当用户提到之前聊过的内容、询问过去讨论过的话题、或者你需要查找过去对话中的信息时使用此工具。\n\n用法:\n- 输入搜索关键词，工具会在所有历史会话的标题、摘要和消息内容中进行关键词匹配\n- 返回最相关的会话及其匹配片段\n- 适合回答「我们之前聊过什么」「上次讨论的 XX 是怎样的」等问题",
     .schema = R"json({"properties":{"max_results":{"description":"最多返回的会话数量（默认 5，最大 10）","maximum":10,"minimum":1,"type":"integer"},"query":{"description":"搜索关键词（空格分隔多个关键词，会匹配包含任意关键词的会话）","type":"string"}},"required":["query"],"type":"object"})json",
     .concurrent = true,
     .run = [](const ToolCall& c) { return recall_chat_history_tool(c.args, c.ctx); }},
    {.name = "write_file",
     .description = "将文本内容写入指定文件。\n\n用法:\n- 文件不存在则创建（自动创建所需父目录），已存在则覆盖\n- 如果要修改已有文件，优先使用 update_file（只发送差异部分），仅在完全重写时使用此工具\n- 写入前若文件已存在，建议先用 read_file 读取确认\n- 路径必须在用户已授权的目录内\n\n文件修改策略:\n- 能局部改动就不要整文件重写；不要因顺手格式化引入无关变更\n- 保持未改内容逐字不变（含换行风格、缩进、编码、注释风格）\n- 仅在新建文件、用户明确要求、或确实需要结构性重构时，才允许全量改写，并先说明原因\n- 如果预估改动范围异常大，先收敛方案，避免目标很小但 diff 很大",
     .schema = R"json({"properties":{"content":{"description":"要写入的文本内容","type":"string"},"path":{"description":"要写入的文件路径（绝对路径或相对路径均可）","type":"string"}},"required":["path","content"],"type":"object"})json",
     .writes = true,
     .path_args = ToolPaths::Path,
     .run = [](const ToolCall& c) { return write_file_tool(c.args, c.ctx); },
     .gate = ToolGate::WritesPath},
    {.name = "update_file",
     .description = "对已有文本文件执行精确的增量编辑（推荐的文件修改方式）。\n\n用法:\n- 编辑前必须先用 read_file 读取文件内容\n- 使用 read_file 返回的行号前缀确认精确内容后，将 old_text 设为要替换的原始文本（注意保留原始缩进）\n- old_text 不包含行号前缀，只包含实际的文件内容\n- 如果 old_text 匹配到多处会报错，需提供更多上下文使其唯一，或设 replace_all=true 替换所有匹配\n- replace_all 适合批量重命名变量等场景\n\n文件修改策略:\n- 修改已有文本文件时，优先使用此工具或 update_file_by_range 做精准替换；只在确有必要时才用 write_file 全量覆盖\n- 能局部改动就不要整文件重写；不要因顺手格式化引入无关变更\n- 保持未改内容逐字不变（含换行风格、缩进、编码、注释风格）",
     .schema = R"json({"properties":{"edits":{"description":"按顺序执行的增量编辑列表","items":{"properties":{"new_text":{"description":"替换后的新文本片段","type":"string"},"old_text":{"description":"要匹配的原始文本片段（必须与文件中的内容完全一致，包括缩进和空白）","type":"string"},"replace_all":{"description":"可选。true 时替换该片段的全部命中；默认 false（只允许替换 1 处）","type":"boolean"}},"required":["old_text","new_text"],"type":"object"},"minItems":1,"type":"array"},"path":{"description":"要增量编辑的目标文件路径（文件必须已存在）","type":"string"}},"required":["path","edits"],"type":"object"})json",
     .writes = true,
     .path_args = ToolPaths::Path,
     .run = [](const ToolCall& c) { return update_file_tool(c.args, c.ctx); },
     .gate = ToolGate::WritesPath},
    {.name = "update_file_by_range",
     .description = "按行号范围增量编辑已有文本文件。将 [start_line, end_line]（含端点）整段替换为 new_text。\n\n用法:\n- 编辑前必须先用 read_file 获取行号\n- start_line 和 end_line 对应 read_file 返回的行号",
     .schema = R"json({"properties":{"end_line":{"description":"结束行号（从 1 开始，包含）","minimum":1,"type":"integer"},"new_text":{"description":"用于替换该行范围的新文本","type":"string"},"path":{"description":"目标文件路径（文件必须已存在）","type":"string"},"start_line":{"description":"起始行号（从 1 开始，包含）","minimum":1,"type":"integer"}},"required":["path","start_line","end_line","new_text"],"type":"object"})json",
     .writes = true,
     .path_args = ToolPaths::Path,
     .run = [](const ToolCall& c) { return update_file_by_range_tool(c.args, c.ctx); },
     .gate = ToolGate::WritesPath},
    {.name = "create_directory",
     .description = "在指定路径下创建新目录。路径必须在用户已授权的目录内。",
     .schema = R"json({"properties":{"name":{"description":"新目录名称","type":"string"},"path":{"description":"父目录路径","type":"string"}},"required":["path","name"],"type":"object"})json",
     .writes = true,
     .path_args = ToolPaths::FolderAndName,
     .run = [](const ToolCall& c) { return create_directory_tool(c.args, c.ctx); },
     .gate = ToolGate::WritesPath},
    {.name = "delete_entry",
     .description = "删除指定的文件或目录（目录会递归删除）。路径必须在用户已授权的目录内，且不能删除授权根目录本身。",
     .schema = R"json({"properties":{"path":{"description":"要删除的文件或目录路径","type":"string"}},"required":["path"],"type":"object"})json",
     .writes = true,
     .path_args = ToolPaths::Path,
     .run = [](const ToolCall& c) { return delete_entry_tool(c.args, c.ctx); },
     .gate = ToolGate::RemovesTree},
    {.name = "move_entry",
     .description = "移动或重命名文件/目录。源路径和目标路径都必须在用户已授权的目录内。",
     .schema = R"json({"properties":{"destination":{"description":"目标路径（完整路径，包含文件名）","type":"string"},"source":{"description":"源文件/目录路径","type":"string"}},"required":["source","destination"],"type":"object"})json",
     .writes = true,
     .path_args = ToolPaths::SourceAndDestination,
     .run = [](const ToolCall& c) { return move_entry_tool(c.args, c.ctx); },
     .gate = ToolGate::MovesTree},
    {.name = "copy_entry",
     .description = "复制文件或目录到目标位置。源路径和目标路径都必须在用户已授权的目录内。",
     .schema = R"json({"properties":{"destination":{"description":"目标路径（完整路径，包含文件名）","type":"string"},"source":{"description":"源文件/目录路径","type":"string"}},"required":["source","destination"],"type":"object"})json",
     .writes = true,
     .path_args = ToolPaths::SourceAndDestination,
     .run = [](const ToolCall& c) { return copy_entry_tool(c.args, c.ctx); },
     .gate = ToolGate::CopiesTree},
    // Its description offers timeouts up to five minutes; in a chat turn the hard limit of 60 s
    // (chat::kToolHardLimitSecs) still ends a call first, as it does every tool's without limits of its own.
    {.name = "run_command",
     .description = "在用户电脑上执行 Shell 命令。\n\n重要: 避免用此工具执行以下可以用专用工具替代的操作:\n- 文件搜索: 用 grep_files（不要用 grep/rg）\n- 文件查找: 用 glob_files（不要用 find）\n- 读取文件: 用 read_file（不要用 cat/head/tail）\n- 编辑文件: 用 update_file（不要用 sed/awk）\n- 写入文件: 用 write_file（不要用 echo/cat 重定向）\n\n用法:\n- 默认超时 30 秒，可通过 timeout_ms 调整（最大 300000 毫秒 = 5 分钟）\n- 若未传 working_directory，默认使用当前会话工作目录\n- 多个独立命令请分别调用此工具以便并发执行\n- 多个依赖命令用 && 串联\n- 路径中有空格时记得加双引号\n- 谨慎执行破坏性操作（如 rm -rf、git reset --hard）",
     .schema = R"json({"properties":{"command":{"description":"要执行的 shell 命令","type":"string"},"timeout_ms":{"description":"超时毫秒数（默认 30000，最大 300000 即 5 分钟）","maximum":300000,"minimum":1000,"type":"integer"},"working_directory":{"description":"命令的工作目录（默认使用当前会话工作目录）","type":"string"}},"required":["command"],"type":"object"})json",
     .writes = true,
     .path_args = ToolPaths::WorkingDirectory,
     .run = [](const ToolCall& c) { return run_command_tool(c.args, c.ctx); },
     .gate = ToolGate::Command},
    {.name = "write_clipboard",
     .description = "将文本内容写入系统剪贴板。",
     .schema = R"json({"properties":{"text":{"description":"要写入剪贴板的文本","type":"string"}},"required":["text"],"type":"object"})json",
     .writes = true,
     .run = [](const ToolCall& c) { return write_clipboard_tool(c.args); }},
    {.name = "mac_open_app",
     .description = "激活指定 macOS 应用（将其切到前台）。仅支持 macOS。",
     .schema = R"json({"properties":{"app_name":{"description":"应用名称，例如 Finder、Safari、Notes","type":"string"}},"required":["app_name"],"type":"object"})json",
     .writes = true,
     .run = platform_only,
     .offered = never_offered},
    {.name = "mac_click_menu_item",
     .description = "点击指定 macOS 应用的菜单项。仅支持 macOS，且需要系统允许辅助功能权限。",
     .schema = R"json({"properties":{"app_name":{"description":"应用名称，例如 Finder、Safari、Xcode","type":"string"},"item_name":{"description":"菜单项名称，例如 New Tab、Preferences...","type":"string"},"menu_name":{"description":"菜单栏名称，例如 File、Edit、Window（需与系统语言一致）","type":"string"}},"required":["app_name","menu_name","item_name"],"type":"object"})json",
     .writes = true,
     .run = platform_only,
     .offered = never_offered},
    {.name = "mac_send_keystroke",
     .description = "向当前应用发送键盘输入，支持可选修饰键（command/option/control/shift）。仅支持 macOS，且需要系统允许辅助功能权限。",
     .schema = R"json({"properties":{"app_name":{"description":"可选。先激活该应用再发送按键","type":"string"},"modifiers":{"description":"可选修饰键列表。允许值：command, option, control, shift","items":{"enum":["command","option","control","shift"],"type":"string"},"type":"array"},"text":{"description":"要输入的文本内容","type":"string"}},"required":["text"],"type":"object"})json",
     .writes = true,
     .run = platform_only,
     .offered = never_offered},
    {.name = "web_search",
     .description = "搜索互联网获取实时信息。支持多种搜索模式，可灵活选择不同搜索引擎和方式以获得更全面的结果。\n\n搜索模式（mode 参数）:\n- auto: 自动级联（默认），按 Tavily→DuckDuckGo→Bing→搜狗→Headless浏览器→WebView 依次尝试\n- tavily: 仅使用 Tavily API（需配置 API Key）\n- duckduckgo: 仅使用 DuckDuckGo 搜索\n- bing: 仅使用 Bing 搜索（优先 cn.bing.com）\n- sogou: 仅使用搜狗搜索（适合中文内容）\n- browser: 使用本地浏览器 Headless 模式搜索（调用系统已安装的 Chrome/Edge/Brave）\n- webview: 使用内置 WebView 模拟搜索（支持 Bing/百度/Google，最终兜底方案）\n\n建议:\n- 日常搜索用 auto 模式即可\n- 需要更广泛信息时，可对同一关键词分别使用 bing、sogou、duckduckgo 等不同模式多次搜索\n- 中文搜索可优先使用 sogou 或 bing 模式\n- 英文搜索可优先使用 duckduckgo 模式\n- 搜到有用 URL 后，可用 web_fetch 获取完整内容",
     .schema = R"json({"properties":{"max_results":{"default":5,"description":"最大返回结果数（默认 5，最大 10）","type":"integer"},"mode":{"default":"auto","description":"搜索模式。auto=自动级联（默认），tavily/duckduckgo/bing/sogou=指定搜索引擎，browser=本地浏览器 Headless 搜索，webview=内置 WebView 模拟搜索。需要更广泛的信息时可多次调用不同模式","enum":["auto","tavily","duckduckgo","bing","sogou","browser","webview"],"type":"string"},"query":{"description":"搜索关键词（尽量具体，可加年份或版本号提高相关性）","type":"string"}},"required":["query"],"type":"object"})json",
     .concurrent = true,
     .host = ToolHost::Async,
     .run = [](const ToolCall& c) { return execute_web_search_tool(c.raw_arguments); },
     .offered = while_web_search_enabled,
     .pet = PetOffer::AsTurn},
    {.name = "web_fetch",
     .description = "抓取指定 URL 的网页内容并转换为可读文本。\n\n用法:\n- 用于获取 web_search 结果中某个页面的详细内容\n- 支持普通网页，不支持需要认证的页面\n- 返回内容最多 4096 字符",
     .schema = R"json({"properties":{"url":{"description":"要抓取的网页 URL（必须是完整 URL）","type":"string"}},"required":["url"],"type":"object"})json",
     .concurrent = true,
     .host = ToolHost::Async,
     .run = [](const ToolCall& c) { return execute_web_fetch_tool(c.raw_arguments); },
     .offered = while_web_search_enabled,
     .pet = PetOffer::AsTurn},
    {.name = "write_todos",
     .description = "创建和管理结构化的任务列表，用于跟踪复杂多步骤任务的进度。每个任务有 id、内容和状态（pending/in_progress/completed）。在执行复杂任务时使用此工具来规划和追踪进度。",
     .schema = R"json({"properties":{"todos":{"description":"任务列表","items":{"properties":{"content":{"description":"任务描述","type":"string"},"id":{"description":"任务唯一标识","type":"string"},"status":{"description":"任务状态","enum":["pending","in_progress","completed"],"type":"string"}},"required":["id","content","status"],"type":"object"},"type":"array"}},"required":["todos"],"type":"object"})json",
     .host = ToolHost::Turn,
     .run = [](const ToolCall& c) { return execute_write_todos_tool(c.raw_arguments); },
     .pet = PetOffer::Never},
    {.name = "execute_code",
     .description = "在安全沙箱中执行代码。支持 JavaScript（内置，即时执行）和 Python（首次使用需下载运行时，支持 numpy/pandas/matplotlib 数据科学库）。用于数据处理、计算、生成图表等。代码在隔离环境中运行，无法访问文件系统和网络。使用 console.log (JS) 或 print (Python) 输出结果。",
     .schema = R"json({"properties":{"code":{"description":"要执行的代码","type":"string"},"language":{"description":"编程语言：javascript（内置，即时执行）或 python（首次使用需下载运行时）","enum":["javascript","python"],"type":"string"}},"required":["language","code"],"type":"object"})json",
     .host = ToolHost::Async,
     .run = [](const ToolCall& c) { return execute_code_sandbox_tool(c.raw_arguments, c.ctx.cancel); },
     .offered = while_sandbox_enabled,
     .own_time_limit = true,
     .pet = PetOffer::AsTurn},
    {.name = "ask_clarification",
     .description = "当用户的请求不够清晰、缺少关键信息、存在歧义或有多种可行方案时，使用此工具向用户提问以获取澄清。在开始执行任务之前，先确认理解是否正确。",
     .schema = R"json({"properties":{"clarification_type":{"description":"澄清类型：missing_info=缺少信息, ambiguous_requirement=需求模糊, approach_choice=方案选择, risk_confirmation=风险确认, suggestion=建议确认","enum":["missing_info","ambiguous_requirement","approach_choice","risk_confirmation","suggestion"],"type":"string"},"context":{"description":"可选，为什么需要澄清的背景说明","type":"string"},"options":{"description":"可选，提供给用户的选项列表（适用于 approach_choice 和 suggestion 类型）","items":{"type":"string"},"type":"array"},"question":{"description":"要向用户提出的澄清问题","type":"string"}},"required":["question","clarification_type"],"type":"object"})json",
     .host = ToolHost::Turn,
     .run = turn_hosted,
     .pet = PetOffer::Never},
};

// Guards added_rows; kTools is constant and is read without it. The mutex is not recursive, so
// code that holds it must not call find_tool, all_tools or added_schemas.
std::mutex& added_mutex() {
  static std::mutex m;
  return m;
}
// A deque: rows keep their addresses as more are added.
std::deque<Tool>& added_rows() {
  // Rows are appended and never erased or replaced. Together with the stable addresses of a deque,
  // that lets find_tool and all_tools hand out pointers that stay good after the lock is released;
  // erasing a row would leave them dangling.
  static std::deque<Tool> rows;
  return rows;
}

// Turns a row into its listed form: the schema text becomes a JSON value and `writes` is carried
// over as `is_write`. Other flags, such as `reads_desktop` and `offered`, are not carried, so a
// filter on those must go back to the row.
ToolSchema schema_of(const Tool& t) {
  // For an added row this first happens when a list reaches it, not in add_tools, so malformed
  // schema text ends the process at that later moment.
  auto params = core::parse_json(t.schema);
  // The rows are constant data checked by the tests; a broken one is a programming error.
  if (!params) std::abort();
  return ToolSchema{t.name, t.description, std::move(*params), t.writes};
}

// Made once, at the first call, and unchanged from then on, so readers need no lock. Element i
// belongs to kTools[i]: no row is skipped here, and offered_builtin depends on that to pair a
// row's flags with its schema by index.
const std::vector<ToolSchema>& registry() {
  static const std::vector<ToolSchema> tools = [] {
    std::vector<ToolSchema> out;
    for (const auto& t : kTools) out.push_back(schema_of(t));
    return out;
  }();
  return tools;
}

// The parsed schemas of the added rows, made once per row.
std::vector<ToolSchema> added_schemas(const settings::GeneralConfig* general, std::string_view source) {
  // A null `general` turns the `offered` filter off and yields each added row; otherwise `source`
  // goes into the offer for the row's predicate to judge. The result holds copies, so callers may
  // move from it or erase in it without touching the cache.
  static std::mutex cache_mutex;
  // The keys are views of the rows' names, not copies. They rely on a row being neither moved nor
  // erased once it is added.
  static std::map<std::string_view, ToolSchema> cache;
  std::vector<ToolSchema> out;
  std::lock_guard lock(added_mutex());
  // Taken second, after the mutex of the rows; this is the only function that holds both. Keep the
  // order if another one ever needs the two.
  std::lock_guard cache_lock(cache_mutex);
  for (const auto& t : added_rows()) {
    // The predicate runs with both mutexes held, so it must not look up or list tools itself:
    // find_tool would lock a mutex this thread already owns. A row without a predicate passes. The
    // answer is asked for on each call and not cached, so a changed setting counts even for a row
    // whose schema is cached. A row refused here is not parsed.
    if (general && t.offered && !t.offered(ToolOffer{*general, source})) continue;
    auto it = cache.find(t.name);
    if (it == cache.end()) it = cache.emplace(t.name, schema_of(t)).first;
    out.push_back(it->second);
  }
  return out;
}

// The name sits one level down, under `function`. tool_name_of has to know that shape, so change
// the two together.
core::Json openai_tool(const ToolSchema& t) {
  return core::Json::object({{"function", core::Json::object({{"description", t.description},
                                                              {"name", t.name},
                                                              {"parameters", t.parameters}})},
                             {"type", "function"}});
}

core::Json anthropic_tool(const ToolSchema& t) {
  return core::Json::object({{"description", t.description}, {"input_schema", t.parameters}, {"name", t.name}});
}

// A bare declaration, not yet a list value: the caller must put it in a `functionDeclarations`
// array, as tools_in_protocol_format and build_turn_tool_list do.
core::Json gemini_declaration(const ToolSchema& t) {
  return core::Json::object({{"description", t.description}, {"name", t.name}, {"parametersJsonSchema", t.parameters}});
}

// The tool name of one list value: "function" → "name" (OpenAI), else its own "name" (Anthropic).
const std::string* tool_name_of(const core::Json& v) {
  // The result points into `v` and lasts only as long as `v` is left in place. Null covers a value
  // that is not an object, a name that is missing or not a string, and Gemini's outer value, which
  // has only `functionDeclarations`.
  if (!v.is_object()) return nullptr;
  // A `function` object without a usable name does not end the search; the value's own `name` is
  // still tried.
  if (const core::Json* f = v.find("function"); f && f->is_object()) {
    if (const core::Json* n = f->find("name"); n && n->is_string()) return &n->as_string();
  }
  if (const core::Json* n = v.find("name"); n && n->is_string()) return &n->as_string();
  return nullptr;
}

// Applies up to three tests to each row, in registry order: `writes` for a read-only turn,
// `reads_desktop` for a remote one, then the row's own predicate. With `read_only` and `remote`
// both set and web search switched off, `write_file` falls at the first test, `read_clipboard` at
// the second and `web_search` at the third, while `read_file` passes.
std::vector<ToolSchema> offered_builtin(const settings::GeneralConfig& general, bool read_only, bool remote = false) {
  const ToolOffer offer{general, {}};
  std::vector<ToolSchema> out;
  for (std::size_t i = 0; i < kTools.size(); ++i) {
    const Tool& t = kTools[i];
    if (read_only && t.writes) continue;
    if (remote && t.reads_desktop) continue;
    if (t.offered && !t.offered(offer)) continue;
    // The index is shared with registry(), which holds one schema for each row of kTools in the
    // same order. Copying the parsed schema saves parsing the text again for each turn.
    out.push_back(registry()[i]);
  }
  return out;
}

}  // namespace

const std::vector<Tool>& builtin_tools() { return kTools; }

// A name already taken, by a built-in row or an earlier added one, is skipped and makes the result
// false, but the remaining rows still go in. So false means "not all", not "none": adding `a`,
// `read_file` and `b` to an empty table stores `a` and `b`. When one batch holds a name twice, the
// first row wins, since it is stored before the second is looked up.
bool add_tools(const std::vector<Tool>& rows) {
  bool all = true;
  for (const auto& row : rows) {
    if (find_tool(row.name)) {
      all = false;
      continue;
    }
    // Locked only after find_tool has returned, since that takes the same mutex; holding it across
    // the loop would lock it twice on one thread.
    std::lock_guard lock(added_mutex());
    added_rows().push_back(row);
  }
  return all;
}

// Built-in rows come first, then the added ones in the order they were added, with no `offered`
// filter. The pointers outlive the lock, but the list is a snapshot and does not grow with later
// additions.
std::vector<const Tool*> all_tools() {
  std::vector<const Tool*> out;
  for (const auto& t : kTools) out.push_back(&t);
  std::lock_guard lock(added_mutex());
  for (const auto& t : added_rows()) out.push_back(&t);
  return out;
}

// Names match exactly, case included. The built-in rows are searched first and without a lock, so
// the mutex is taken only for a name that is not built in. The pointer stays valid after the
// return; null means neither table has the name.
const Tool* find_tool(std::string_view name) {
  for (const auto& t : kTools)
    if (t.name == name) return &t;
  std::lock_guard lock(added_mutex());
  for (const auto& t : added_rows())
    if (t.name == name) return &t;
  return nullptr;
}

// Runs the body with the argument form its host expects and turns failures into results. The row
// is taken as given: neither `offered` nor `gate` is consulted here, so a caller that means to
// honour them does so before the call.
ToolResult run_tool_row(const Tool& tool, std::string_view arguments, const ToolExecutionContext& ctx) {
  try {
    if (tool.host == ToolHost::Async) {
      // These bodies read the argument text themselves, with their own error texts.
      const core::Json none;
      // `none` is a placeholder: an async body has to take its input from `raw_arguments`, as
      // `web_search` does. A row whose body reads `args` must not be marked async, or it would see
      // no arguments at all.
      return tool.run(ToolCall{tool.name, none, arguments, ctx});
    }
    // Only the JSON syntax is checked at this point. Nothing here compares the value with the
    // row's schema, so missing or mistyped fields are left to the body. `write_todos` takes this
    // branch too, since its host is the turn: its text must parse here before the body gets the
    // raw form.
    auto args = core::parse_json(arguments);
    if (!args) return tool_result_failure(fmt::format("解析工具参数失败: {}", args.error().message));
    return tool.run(ToolCall{tool.name, *args, arguments, ctx});
  } catch (const std::exception& e) {
    // Covers a throw from the parser as well as from the body, so one broken call becomes a failed
    // result carrying the exception's text. Only types derived from std::exception are caught.
    return tool_result_failure(fmt::format("工具执行异常: {}", e.what()));
  }
}

// Ignores the configuration, so tools that are switched off or never offered are included;
// available_tool_schemas gives those on offer. The caller gets its own copy.
std::vector<ToolSchema> build_tool_schemas() { return registry(); }

std::vector<ToolSchema> all_tool_schemas() {
  std::vector<ToolSchema> out = registry();
  // With no configuration passed the filter is off, so added rows come in even when their
  // predicate would refuse them. Moving is fine, as added_schemas returns a fresh list of copies.
  for (auto& t : added_schemas(nullptr, {})) out.push_back(std::move(t));
  return out;
}

// Looks among the built-in rows only: null for an added tool, even one that find_tool knows. The
// pointer goes into the static registry, which is not changed once made.
const ToolSchema* find_tool_schema(std::string_view name) {
  for (const auto& t : registry())
    if (t.name == name) return &t;
  return nullptr;
}

// Built-in rows for a local turn: `remote` stays false, so tools that read the desktop are kept.
// Added rows are not included; build_turn_tool_list is the one that joins them.
std::vector<ToolSchema> available_tool_schemas(bool read_only) {
  return offered_builtin(settings::global_config()->general, read_only);
}

// The number of values differs by protocol. For the Anthropic and OpenAI kinds, 3 tools give 3
// values; for Gemini they give one value with 3 declarations. An empty input therefore gives an
// empty list for the former, but still one value with an empty array for Gemini, and
// build_turn_tool_list counts on that value to have somewhere to put the added rows.
std::vector<core::Json> tools_in_protocol_format(const std::vector<ToolSchema>& tools,
                                                 settings::ProviderApiKind protocol) {
  std::vector<core::Json> out;
  switch (protocol) {
    case settings::ProviderApiKind::anthropic:
      for (const auto& t : tools) out.push_back(anthropic_tool(t));
      break;
    case settings::ProviderApiKind::gemini: {
      core::Json decls = core::Json::array();
      for (const auto& t : tools) decls.push(gemini_declaration(t));
      out.push_back(core::Json::object({{"functionDeclarations", std::move(decls)}}));
      break;
    }
    case settings::ProviderApiKind::openai:
    case settings::ProviderApiKind::openai_response:
      for (const auto& t : tools) out.push_back(openai_tool(t));
      break;
  }
  return out;
}

// Like the two wrappers after it, leaves out the added tools and keeps `write_todos`, since plan
// mode is not known here.
std::vector<core::Json> tools_to_openai_format(bool read_only) {
  return tools_in_protocol_format(available_tool_schemas(read_only), settings::ProviderApiKind::openai);
}

std::vector<core::Json> tools_to_anthropic_format(bool read_only) {
  return tools_in_protocol_format(available_tool_schemas(read_only), settings::ProviderApiKind::anthropic);
}

std::vector<core::Json> tools_to_gemini_format(bool read_only) {
  return tools_in_protocol_format(available_tool_schemas(read_only), settings::ProviderApiKind::gemini);
}

// Handles each shape that tools_in_protocol_format makes. The first pass drops whole values, which
// settles the OpenAI and Anthropic lists; a Gemini outer value has no name of its own, so it
// survives, and the second pass erases the declaration within it.
void remove_write_todos_tool(std::vector<core::Json>& tools) {
  std::erase_if(tools, [](const core::Json& v) {
    const std::string* name = tool_name_of(v);
    return name && *name == "write_todos";
  });
  for (auto& v : tools) {
    if (!v.is_object()) continue;
    core::Json* decls = v.find("functionDeclarations");
    if (!decls || !decls->is_array()) continue;
    // The array is edited in place and the outer value stays, even when this leaves it empty, so
    // rows can still be added to it afterwards.
    std::erase_if(decls->items(), [](const core::Json& d) {
      const std::string* name = tool_name_of(d);
      return name && *name == "write_todos";
    });
  }
}

// Builds the list in two halves that follow different rules. Built-in rows depend on the role:
// with permission None there are none. Added rows skip that test but obey the read-only and remote
// filters. They stay schemas until those filters have run, because the flags and plain names are
// easier to test there, and are then joined in the way the protocol needs.
std::vector<core::Json> build_turn_tool_list(const TurnToolListOptions& options) {
  using character::ToolPermission;
  // Read once and held to the end, so both halves are filtered by the same configuration and
  // `general` keeps referring to it.
  const auto config = settings::global_config();
  const settings::GeneralConfig& general = config->general;
  // Either side is enough: a read-only source restricts a role that may write, and a read-only
  // role restricts a source that may.
  const bool read_only = options.read_only_source || options.role_permission == ToolPermission::ReadOnly;
  std::vector<core::Json> tools;
  if (options.role_permission != ToolPermission::None)
    tools = tools_in_protocol_format(offered_builtin(general, read_only, options.remote_source), options.protocol);
  // No row flag marks the tool as belonging to plan mode, so it is taken out by name, after the
  // conversion.
  if (!options.plan_mode) remove_write_todos_tool(tools);
  // The added rows that apply to this turn go last, whatever the role's permission.
  std::vector<ToolSchema> added = added_schemas(&general, options.source);
  if (read_only) std::erase_if(added, [](const ToolSchema& t) { return t.is_write; });
  if (options.remote_source)
    std::erase_if(added, [](const ToolSchema& t) {
      // The schema does not carry `reads_desktop`, so the row is looked up by name. find_tool
      // takes the mutex of the added rows, which works because added_schemas released it on
      // return.
      const Tool* row = find_tool(t.name);
      return row && row->reads_desktop;
    });
  if (added.empty()) return tools;
  if (options.protocol != settings::ProviderApiKind::gemini) {
    for (auto& t : tools_in_protocol_format(added, options.protocol)) tools.push_back(std::move(t));
    return tools;
  }
  // Gemini lists carry one declaration value: the rows join it (none when it is not there).
  if (tools.empty()) return tools;
  // tools_in_protocol_format made a single value for Gemini, so the front is the whole list. The
  // pointer refers into it and pushing changes the list in place: 20 built-in declarations and 2
  // added rows end as one value with 22. With permission None no such value was made, and the
  // empty list has already been returned.
  core::Json* decls = tools.front().find("functionDeclarations");
  if (!decls || !decls->is_array()) return tools;
  for (const auto& t : added) decls->push(gemini_declaration(t));
  return tools;
}

}  // namespace agent
