#pragma once
// A role's soul and memory files as the page reads and writes them, for roles the store knows
// ("聊天对象未找到: {}" otherwise). The files are made first when missing.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"

namespace character {

struct CharacterFileContent {
  std::string character_id;
  std::string content;
  static const core::RecordDesc& record();
};

core::Result<CharacterFileContent> get_character_soul_cmd(std::string_view id);
core::Status update_character_soul_cmd(std::string_view id, const std::string& content);
// memory/index.md
core::Result<CharacterFileContent> get_character_memory_cmd(std::string_view id);
core::Status update_character_memory_cmd(std::string_view id, const std::string& content);
// memory/<slug>.md
core::Result<CharacterFileContent> get_character_memory_detail_cmd(std::string_view id, std::string_view slug);
core::Status update_character_memory_detail_cmd(std::string_view id, std::string_view slug, std::string_view content);
core::Result<std::vector<std::string>> list_character_memory_slugs_cmd(std::string_view id);
core::Status delete_character_memory_detail_cmd(std::string_view id, std::string_view slug);

}  // namespace character
