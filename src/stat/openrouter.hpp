#pragma once
// OpenRouter list prices: fetched per model on demand, cached per model in
// openrouter_model_prices, converted from US dollars per token to CNY per million tokens.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/sqlite.hpp"

namespace zv_stat {

inline constexpr std::string_view kOpenRouterHost = "openrouter.ai";
inline constexpr std::string_view kOpenRouterModelsUrl = "https://openrouter.ai/api/v1/models";
inline constexpr long kOpenRouterMaxAgeSeconds = 86400;

struct OpenRouterPrice {
  double prompt = 0;      // USD per token
  double completion = 0;  // USD per token
};

struct CachedOpenRouterPrice {
  OpenRouterPrice price;
  std::string fetched_at;
};

struct ConvertedPrice {
  double prompt_per_million = 0;
  double completion_per_million = 0;
  std::string currency = "CNY";
};

core::Result<std::optional<CachedOpenRouterPrice>> read_cached_openrouter_price(core::Db& db, std::string_view model_key);
// Goes through with_usage_db; "更新 OpenRouter 缓存价格失败: {}" when the statement fails.
core::Status save_openrouter_price(std::string_view model_key, const OpenRouterPrice& price);
ConvertedPrice convert_openrouter_price(double prompt_per_token_usd, double completion_per_token_usd);
// ZELVIK_OPENROUTER_USD_TO_CNY_RATE when it is a finite number above 0, else 7.2.
double usd_to_cny_rate();
// True when fetched_at parses and lies at most 86400 s before now (a future time is fresh).
bool openrouter_price_is_fresh(std::string_view fetched_at);

// The models-list document's price for one model: none when the document is not an object, has
// no "data" array, or lists no element with that id and two valid prices.
core::Result<std::optional<OpenRouterPrice>> parse_openrouter_price_list(std::string_view body,
                                                                         std::string_view model_id);

// Fetches the current list price of one model from the models list of the installed environment
// (stat/env.hpp; proxy settings of model calls, 10 s limit); none for a blank id or an unlisted
// model.
core::Result<std::optional<OpenRouterPrice>> refresh_openrouter_prices(std::string_view model_id);

}  // namespace zv_stat
