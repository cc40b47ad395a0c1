/*
 * Cleans pet agent entries through two paths that share one final step. The read path handles
 * entries independently, dropping those whose name or id comes out empty. The save path works
 * through the list in order, because each id is checked against the ones already accepted. Both
 * then hand the cleaned name and id to the same helper, which rebuilds the remaining fields.
 */
#include "settings/pet_agents.hpp"

#include <fmt/format.h>

#include <set>

#include "core/strings.hpp"
#include "settings/providers.hpp"

namespace settings {

ZV_RECORD(PetAgentItem,
          base_fields<PetAgentConfig>({.required = {"id", "name", "description", "system_prompt", "enabled"}}))

namespace {


// Whitespace runs become one `_`, and dropped characters do not end a run: "Code & Test" gives
// `code_test`, since the `&` between the two spaces leaves after_space set.
std::string slug(std::string_view text) {
  std::string out;
  bool after_space = false;
  for (char ch : core::trim(text)) {
    const char c = core::ascii_lower(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += c;
      after_space = false;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      if (!after_space) out += '_';
      after_space = true;
    }
    // Everything else, bytes of non-ASCII characters included, is dropped.
  }
  auto strip = [&](char c) {
    std::size_t b = 0, e = out.size();
    while (b < e && out[b] == c) ++b;
    while (e > b && out[e - 1] == c) --e;
    out = out.substr(b, e - b);
  };
  strip('_');
  strip('-');
  return out;
}

// Expects name and id already cleaned and non-empty; it only stores them. Everything else is
// rebuilt from `in` under its own limits.
PetAgentConfig finish(PetAgentConfig in, std::string name, std::string id) {
  PetAgentConfig out;
  out.name = std::move(name);
  out.id = std::move(id);
  out.auto_route_task_types = normalize_route_task_types(in.auto_route_task_types);
  auto binding = normalize_pet_model_binding(in.model_provider_id, in.model_protocol, in.model_id);
  out.model_provider_id = std::move(binding[0]);
  out.model_protocol = std::move(binding[1]);
  out.model_id = std::move(binding[2]);
  out.description = trim_and_limit_chars(in.description, 160);
  out.system_prompt = trim_and_limit_chars(in.system_prompt, 4000);
  out.enabled = in.enabled;
  // Routing stays on only if at least one task type survived cleaning, so this must follow the
  // assignment of the types.
  out.auto_route_enabled = in.auto_route_enabled && !out.auto_route_task_types.empty();
  return out;
}

}  // namespace

std::string trim_and_limit_chars(std::string_view text, std::size_t limit) {
  std::string_view t = core::trim(text);
  return std::string(core::utf8_prefix(t, limit));
}

std::string normalize_pet_agent_id(std::string_view text) { return trim_and_limit_chars(slug(text), 32); }

std::vector<std::string> normalize_route_task_types(const std::vector<std::string>& types) {
  std::vector<std::string> out;
  for (const auto& t : types) {
    // The cap counts kept types, so blanks and repeats do not use up the 12 places.
    if (out.size() >= 12) break;
    std::string s = slug(t);
    if (s.empty()) continue;
    // Cutting comes before the repeat check, so two long types that share their first 24
    // characters count as one.
    s = trim_and_limit_chars(s, 24);
    bool seen = false;
    for (const auto& o : out) seen = seen || o == s;
    if (!seen) out.push_back(std::move(s));
  }
  return out;
}

std::array<std::string, 3> normalize_pet_model_binding(std::string_view provider_id, std::string_view protocol,
                                                       std::string_view model_id) {
  std::string p = trim_and_limit_chars(provider_id, 64);
  std::string m = trim_and_limit_chars(model_id, 128);
  auto kind = parse_protocol_name(protocol);
  // A binding is all or nothing: one missing or unknown part empties all three.
  if (p.empty() || m.empty() || !kind) return {"", "", ""};
  return {std::move(p), std::string(protocol_word(*kind)), std::move(m)};
}

std::optional<PetAgentConfig> normalize_pet_agent(const PetAgentConfig& agent) {
  std::string name = trim_and_limit_chars(agent.name, 48);
  if (name.empty()) return std::nullopt;
  std::string id = normalize_pet_agent_id(agent.id);
  if (id.empty()) return std::nullopt;
  return finish(agent, std::move(name), std::move(id));
}

std::vector<PetAgentConfig> normalize_pet_agents(const std::vector<PetAgentConfig>& agents) {
  std::vector<PetAgentConfig> out;
  for (const auto& a : agents)
    if (auto n = normalize_pet_agent(a)) out.push_back(std::move(*n));
  return out;
}

std::vector<PetAgentConfig> normalize_pet_agents_for_save(std::vector<PetAgentItem> items) {
  // Cut before any filtering, so nameless entries among the first 16 still take up a place.
  if (items.size() > 16) items.resize(16);
  std::set<std::string> taken;
  std::vector<PetAgentConfig> out;
  for (auto& item : items) {
    std::string name = trim_and_limit_chars(item.name, 48);
    if (name.empty()) continue;
    std::string id = normalize_pet_agent_id(core::is_blank(item.id) ? std::string_view(name) : std::string_view(item.id));
    if (id.empty()) continue;
    // The first holder keeps the plain id; a second `coder` becomes `coder-2` and a third
    // `coder-3`.
    if (taken.contains(id)) {
      std::optional<std::string> free;
      for (int n = 2; n <= 999 && !free; ++n) {
        std::string candidate = fmt::format("{}-{}", id, n);
        if (candidate.size() > 32) candidate.resize(32);  // ids are ASCII: bytes are characters
        if (!taken.contains(candidate)) free = std::move(candidate);
      }
      if (!free) continue;
      id = std::move(*free);
    }
    // Recorded before the next line moves id away.
    taken.insert(id);
    out.push_back(finish(std::move(item), std::move(name), std::move(id)));
  }
  return out;
}

}  // namespace settings
