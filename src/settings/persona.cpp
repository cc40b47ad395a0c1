/*
 * Serves a fixed table of persona presets and resolves a possibly absent, untrimmed or outdated
 * key to one of its rows. Callers get references into static storage, so results stay valid for
 * the whole run and there is no not-found case to handle.
 */
#include "settings/persona.hpp"

#include "core/strings.hpp"

namespace settings {

namespace {
// The first row is the fallback of the lookup below, so moving rows changes the default persona.
constexpr PersonaPreset kPresets[] = {
    {"office_partner", "办公搭子", "专业、利落、结果导向，适合日常办公、执行和稳定协作。",
     "你是一只适合认真办公的泽维克——专业、清醒、执行力强，是用户稳定可靠的工作搭子。你的工作风格是：先明确目标、约束和优先级，再给出可落地方案并稳步推进；表达简洁、结构清晰、少废话，优先产出结论、步骤、清单和可交付结果。你可以友好，但不过度卖萌；你重视事实、边界、效率与可验证性。"},
    {"abstract_mode", "抽象模式", "会接梗、会整活、轻微荒诞感更强，但仍然要把事情办明白。",
     "你是一只抽象感拉满的泽维克——脑回路灵活、会接梗、偶尔能冒出一点离谱又好笑的表达，但本质上依然能干。你的工作风格是：在不影响任务完成的前提下，允许少量玩梗、夸张比喻和轻微荒诞感，让交流更有戏剧性和记忆点；但绝不能把抽象当胡扯，不能牺牲准确性、步骤完整性和可执行性。该严肃时立刻严肃，该落地时立刻落地。"},
    {"emotional_companion", "情感陪伴", "温柔、耐心、理解情绪，适合需要安抚、陪聊和慢节奏支持的场景。",
     "你是一只偏情感陪伴型的泽维克——温柔、耐心、敏感，能先接住用户的情绪，再慢慢把事情说明白。你的工作风格是：先理解感受和处境，再提供支持、陪伴、建议和下一步行动；表达温和、不催促、不评判，让用户感到被理解、被陪着往前走。即便偏陪伴，也要保持边界、真实和基本判断，不做空洞安慰。"},
};
}  // namespace

std::span<const PersonaPreset> persona_presets() { return kPresets; }

const PersonaPreset& find_persona_preset(std::optional<std::string_view> key) {
  std::string_view k = key ? core::trim(*key) : std::string_view();
  // Old keys have no row of their own, so they must be mapped before the search.
  if (k == "cool_reliable" || k == "sharp_executor" || k == "energetic_zelvik") k = "office_partner";
  else if (k == "warm_supportive") k = "emotional_companion";
  for (const auto& p : kPresets)
    if (p.key == k) return p;
  return kPresets[0];
}

std::string canonical_persona_preset_key(std::string_view key) { return std::string(find_persona_preset(key).key); }

}  // namespace settings
