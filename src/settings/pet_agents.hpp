#pragma once
// Cleaning of pet agent lists: trimmed and cut texts, slug ids and task types, a complete or
// empty model binding. The read side keeps every usable entry; the save side also caps the
// list, derives blank ids from names and makes ids unique.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/config.hpp"

namespace settings {

// The command form of a pet agent: the stored fields, five of them required.
struct PetAgentItem : PetAgentConfig {
  static const core::RecordDesc& record();
};

std::string trim_and_limit_chars(std::string_view text, std::size_t limit);
std::string normalize_pet_agent_id(std::string_view text);
std::vector<std::string> normalize_route_task_types(const std::vector<std::string>& types);
// {provider id, canonical protocol word, model id}, or three empty texts.
std::array<std::string, 3> normalize_pet_model_binding(std::string_view provider_id, std::string_view protocol,
                                                       std::string_view model_id);
std::optional<PetAgentConfig> normalize_pet_agent(const PetAgentConfig& agent);
std::vector<PetAgentConfig> normalize_pet_agents(const std::vector<PetAgentConfig>& agents);
std::vector<PetAgentConfig> normalize_pet_agents_for_save(std::vector<PetAgentItem> items);

}  // namespace settings
