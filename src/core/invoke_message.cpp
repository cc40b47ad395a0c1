/*
 * Turns a parsed call into a command and its arguments, stopping at the first member that breaks
 * the shape.
 */
#include "core/invoke_message.hpp"

#include <fmt/format.h>

namespace core {

Result<InvokeMessage> read_invoke_message(Json message) {
  constexpr std::string_view kShape = "请求无效: 需要 {\"cmd\": 命令名, \"args\": {...}}";
  if (!message.is_object()) return fail(std::string(kShape));
  InvokeMessage out;
  bool have_cmd = false, have_args = false;
  for (auto& [key, value] : message.members()) {
    // The pointer picks the flag for this key, so one check catches either key repeated; null
    // means an unknown name.
    bool* seen = key == "cmd" ? &have_cmd : key == "args" ? &have_args : nullptr;
    if (!seen) return fail(fmt::format("请求无效: 未知的键 {}", json_quote(key)));
    if (*seen) return fail(fmt::format("请求无效: 键 {} 重复", json_quote(key)));
    *seen = true;
    // Moving is fine because message was taken by value.
    if (key == "args") out.args = std::move(value);
    else if (value.is_string()) out.cmd = value.as_string();
    else return fail("请求无效: \"cmd\" 必须是命令名（文本）");
  }
  if (!have_cmd) return fail(std::string(kShape));
  return out;
}

}  // namespace core
