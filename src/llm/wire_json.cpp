/*
 * Implements the JSON and data URL helpers for request bodies and replies; input that does not fit
 * gives an empty or absent result instead of an error.
 */
#include "llm/wire_json.hpp"

#include <algorithm>

namespace llm {

using core::Json;
using core::JsonObject;

Json sorted_object(JsonObject members) {
  // Stable, so members with equal keys keep their relative order.
  std::stable_sort(members.begin(), members.end(),
                   [](const core::JsonMember& a, const core::JsonMember& b) { return a.first < b.first; });
  return Json(std::move(members));
}

Json tools_array(const std::vector<Json>& tools) {
  Json a = Json::array();
  for (const auto& t : tools) a.push(t);
  return a;
}

Json parse_arguments(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return Json::object();
  return std::move(*parsed);
}

std::string reply_model(const Json& reply) {
  const std::string* m = json_text(reply.find("model"));
  return m ? *m : std::string();
}

std::optional<DataUrl> split_data_url(std::string_view text) {
  if (!text.starts_with("data:")) return std::nullopt;
  std::string_view rest = text.substr(5);
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = rest.substr(0, comma);
  DataUrl out;
  // Seven is the length of ";base64". "data:image/png;base64,AAAA" gives "image/png" and "AAAA";
  // the data is not decoded.
  if (header.size() >= 7 && header.ends_with(";base64")) header.remove_suffix(7);
  out.media_type = std::string(header);
  out.data = std::string(rest.substr(comma + 1));
  return out;
}

}  // namespace llm
