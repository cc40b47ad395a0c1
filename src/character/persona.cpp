/*
 * Turns persona settings into the prompt text to use and into a readable account of where it came
 * from. A key is mapped to a preset row, and a prompt that is not blank overrides that row's
 * prompt. A role's own texts are tried first; the agent section of the configuration is the
 * fallback.
 */
#include "character/persona.hpp"

#include <fmt/format.h>

#include "core/strings.hpp"
#include "settings/config.hpp"
#include "settings/persona.hpp"

namespace character {

namespace {

bool blank(const std::optional<std::string>& s) { return !s || core::is_blank(*s); }

const PersonaPreset& preset_of(const std::optional<std::string>& key) {
  return settings::find_persona_preset(key ? std::optional<std::string_view>(*key) : std::nullopt);
}

// Name, ID and description come from the row found, not from the key given, so an alias or unknown
// key shows the preset really used. Only the source line and the content depend on the custom
// prompt.
std::string describe_preset(const std::optional<std::string>& key, const std::optional<std::string>& prompt) {
  const PersonaPreset& row = preset_of(key);
  const std::string source =
      blank(prompt) ? fmt::format("预设：{}", row.label) : fmt::format("自定义覆盖（基于预设：{}）", row.label);
  return fmt::format("来源：{}\n预设名称：{}\n预设 ID：{}\n预设说明：{}\n人格内容：\n{}", source, row.label, row.key,
                     row.description, resolve_persona_prompt(key, prompt));
}

}  // namespace

core::Json get_persona_presets() {
  core::Json out = core::Json::array();
  // The JSON names differ from the row's: label goes out as "name" and description as "summary".
  for (const auto& p : settings::persona_presets())
    out.push(core::Json::object({{"id", p.key}, {"name", p.label}, {"summary", p.description}, {"prompt", p.prompt}}));
  return out;
}

std::string resolve_persona_prompt(const std::optional<std::string>& key, const std::optional<std::string>& prompt) {
  if (!blank(prompt)) return std::string(core::trim(*prompt));
  return std::string(preset_of(key).prompt);
}

std::string describe_persona_source(const CharacterConfig* r) {
  // The order decides: system prompt, then preset with optional override, then the role's own
  // persona text, then the global settings. A role with none of these is described like a null
  // one.
  if (r && !core::is_blank(r->system_prompt))
    return fmt::format("来源：聊天对象自定义 Prompt\n角色名称：{}\n角色说明：{}\n人格内容：\n{}", r->name, r->description,
                       r->system_prompt);
  if (r && r->use_persona_preset) return describe_preset(r->persona_preset, r->persona_prompt);
  if (r && !core::is_blank(r->persona_prompt))
    return fmt::format("来源：聊天对象自定义人格\n角色名称：{}\n人格内容：\n{}", r->name, r->persona_prompt);
  const AgentPersonaSettings g = load_agent_persona_settings();
  return describe_preset(g.persona_preset, g.persona_prompt);
}

AgentPersonaSettings load_agent_persona_settings() {
  const auto config = settings::global_config();
  return AgentPersonaSettings{config->agent.persona_preset, config->agent.persona_prompt};
}

}  // namespace character
