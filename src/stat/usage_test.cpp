#include "stat/usage.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>

#include "core/commands.hpp"
#include "testing/http_server.hpp"
#include "stat/commands_test_support.hpp"
#include "stat/env.hpp"
#include "stat/openrouter.hpp"
#include "stat/queries.hpp"
#include "stat/startup.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"
#include "testing/scoped_install.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_home.hpp"
#include "usage_db/usage_db.hpp"

namespace {

using zv_testing::TempHome;

// One column of the only (or last) usage row, as text; "NULL" for SQL NULL.
std::string last_row(std::string_view column_sql) {
  auto v = usage_db::with_usage_db([&](core::Db& db) -> core::Result<std::string> {
    ZV_TRY(stmt, db.prepare(fmt::format("SELECT {} FROM usage_events ORDER BY id DESC LIMIT 1", column_sql)));
    ZV_TRY(row, stmt->step());
    if (!*row) return std::string("<no row>");
    return stmt->column_is_null(0) ? std::string("NULL") : stmt->column_text(0);
  });
  EXPECT_TRUE(v) << v.error().message;
  return v ? *v : std::string();
}

using zv_stat::call;

zv_stat::UsageEventInput turn(std::string provider, std::string protocol, std::string model) {
  zv_stat::UsageEventInput in;
  in.source = "chat_assistant_stream";
  in.status = "success";
  in.requested_role = "general";
  in.mode = "chat";
  in.session_id = "s1";
  in.route = zv_stat::UsageRoute{"general", "fast", std::move(provider), "https://api.example.com/v1", std::move(model),
                               std::move(protocol)};
  return in;
}

void upsert(const std::string& req) {
  auto o = call("upsert_token_pricing_cmd", "{\"req\":" + req + "}");
  ASSERT_TRUE(o.body.starts_with(R"({"ok":true)")) << o.body;
}

TEST(UsageRecording, RuleRankingPrefersExactProviderThenProtocol) {
  struct Case {
    const char* name;
    std::vector<std::string> rules;  // upserted in order, one second apart
    const char* want_price;
  } cases[] = {
      {"provider rule beats a later any-any rule",
       {R"({"provider_name":"Acme","model_id":"m","prompt_price_per_million":2,"completion_price_per_million":0})",
        R"({"model_id":"m","prompt_price_per_million":1,"completion_price_per_million":0})"},
       "2.0"},
      {"exact pair beats provider-only",
       {R"({"provider_name":"acme","model_id":"m","prompt_price_per_million":2,"completion_price_per_million":0})",
        R"({"provider_name":"acme","protocol":"openai","model_id":"m","prompt_price_per_million":3,"completion_price_per_million":0})"},
       "3.0"},
      {"provider-only beats protocol-only",
       {R"({"provider_name":"acme","model_id":"m","prompt_price_per_million":2,"completion_price_per_million":0})",
        R"({"protocol":"openai","model_id":"m","prompt_price_per_million":1,"completion_price_per_million":0})"},
       "2.0"},
      {"other provider never matches",
       {R"({"provider_name":"other","model_id":"m","prompt_price_per_million":9,"completion_price_per_million":0})"},
       "NULL"},
  };
  for (const auto& c : cases) {
    TempHome fresh;  // each case on its own database
    auto clock = fresh.fix_clock("2025-06-01T00:00:00Z");
    for (const auto& r : c.rules) {
      upsert(r);
      clock->advance(std::chrono::seconds(1));
    }
    zv_stat::record_usage_event(turn("ACME", "openai", " M "));
    EXPECT_EQ(last_row("prompt_price_per_million"), c.want_price) << c.name;
    EXPECT_EQ(last_row("model_id"), "m") << c.name;
  }
}

TEST(UsageRecording, CostsTokensAndCleanedTexts) {
  TempHome home;
  home.fix_clock("2025-06-01T00:00:00Z");
  upsert(R"({"model_id":"m","prompt_price_per_million":3.0,"completion_price_per_million":0.7,"currency":"cny"})");

  auto in = turn("acme", "openai", "m");
  in.prompt_tokens = 1000;
  zv_stat::record_usage_event(in);
  EXPECT_EQ(last_row("prompt_cost || '|' || COALESCE(completion_cost, 'NULL') || '|' || total_cost || '|' || total_tokens || '|' || currency"),
            "0.003|NULL|0.003|1000|CNY");

  in.prompt_tokens = 1;
  in.completion_tokens = 1;  // 3e-6 and 7e-7 round to 9 decimals
  zv_stat::record_usage_event(in);
  EXPECT_EQ(last_row("printf('%.12f|%.12f|%.12f', prompt_cost, completion_cost, total_cost)"),
            "0.000003000000|0.000000700000|0.000003700000");

  in.prompt_tokens.reset();
  in.completion_tokens.reset();
  zv_stat::record_usage_event(in);
  EXPECT_EQ(last_row("prompt_price_per_million || '|' || COALESCE(total_cost, 'NULL') || '|' || COALESCE(total_tokens, 'NULL')"),
            "3.0|NULL|NULL");

  in.prompt_tokens = std::numeric_limits<std::uint64_t>::max();
  in.completion_tokens = 5;
  in.source = std::string(70, 's');
  in.error_message = std::string(2500, 'e');
  in.user_text = "你好世界啊";
  in.reply_text = "ok";
  in.attachments_count = 2;
  in.character_id = "   ";
  zv_stat::record_usage_event(in);
  EXPECT_EQ(last_row("prompt_tokens || '|' || total_tokens"), "9223372036854775807|9223372036854775807");
  EXPECT_EQ(last_row("length(source) || '|' || length(error_message)"), "64|2000");
  EXPECT_EQ(last_row("user_chars || '|' || assistant_chars || '|' || attachments_count"), "5|2|2");
  EXPECT_EQ(last_row("character_id"), "NULL");
  EXPECT_EQ(last_row("length(event_id) || '|' || created_at"), "36|2025-06-01T00:00:00.000000+00:00");
}

TEST(UsageRecording, NoRouteAndRefusedInputs) {
  TempHome home;
  zv_stat::UsageEventInput in;
  in.source = "chat_assistant";
  in.status = "route_unresolved";
  in.requested_role = "pro";
  in.mode = "agent";
  in.session_id = "s";
  in.character_id = std::string(300, 'c');
  zv_stat::record_usage_event(in);
  EXPECT_EQ(last_row("requested_role || '|' || COALESCE(effective_role, 'NULL') || COALESCE(provider_name, 'NULL') || "
                     "COALESCE(model_id, 'NULL') || COALESCE(base_url, 'NULL') || COALESCE(currency, 'NULL')"),
            "pro|NULLNULLNULLNULLNULL");
  EXPECT_EQ(last_row("length(character_id)"), "300");

  in.source = "  ";
  EXPECT_EQ(zv_stat::try_record_usage_event(in).error().message, "source 不能为空");
  in.source = "x";
  in.status = "";
  EXPECT_EQ(zv_stat::try_record_usage_event(in).error().message, "status 不能为空");
  EXPECT_EQ(last_row("count(*)"), "1");  // refused recordings write nothing
}

// A statistics file someone changed (here one page made damaged) is checked at the start: it is
// refused there on standard error and at each row after, and takes none.
TEST(UsageRecording, ADamagedFileIsRefusedAtTheStartAndTakesNoRows) {
  TempHome home;
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(zv_stat::try_record_usage_event(turn("p", "openai", "m")));
  usage_db::await_log_copy();
  {
    auto& slot = usage_db::usage_db_connection();
    std::lock_guard lock(slot.mutex);
    slot.db.reset();  // as at the program's exit
  }
  const auto path = usage_db::usage_db_path();
  const std::string damaged = zv_testing::damage_sqlite_page(path, zv_testing::sqlite_page_count(path) / 2);
  ASSERT_FALSE(damaged.empty());
  const std::string said = "统计数据库文件已损坏 " + path.string() + ": ";
  ::testing::internal::CaptureStderr();
  zv_stat::init_usage_db_at_startup();
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(told.starts_with("初始化 token 统计数据库失败: " + said)) << told;
  for (int i = 0; i < 2; ++i) {
    const auto st = zv_stat::try_record_usage_event(turn("p", "openai", "m"));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find(said), std::string::npos) << st.error().message;
  }
  EXPECT_TRUE(zv_testing::read_file(path) == damaged) << "the damaged file was written";
}

TEST(UsageRecording, OpenRouterCacheFreshnessAndFetch) {
  TempHome home;
  auto clock = home.fix_clock("2025-06-02T00:00:00Z");
  std::atomic<int> status = 200;
  std::string listing = R"({"data":[{"id":"vendor/m","pricing":{"prompt":"0.000003","completion":"0.000015"}}]})";
  zv_testing::TestServer server([&](const std::string&) -> std::optional<std::string> {
    return zv_testing::http_reply(status, status == 200 ? listing : std::string(1000, 'x'));
  });
  const zv_testing::ScopedInstall prices(zv_stat::stat_env, zv_stat::install_stat_env,
                                         {.openrouter_models_url = server.url("/api/v1/models")});
  auto fetches = [&] { return server.requests().size(); };
  zv_testing::ScopedEnvOverride no_rate("ZELVIK_OPENROUTER_USD_TO_CNY_RATE", std::nullopt);
  auto in = turn("OpenRouter", "openai", "Vendor/M");
  in.prompt_tokens = 1000000;

  // Cached exactly 24 h ago: used, no fetch.
  ASSERT_TRUE(usage_db::with_usage_db([](core::Db& db) {
    return db.exec("INSERT INTO openrouter_model_prices VALUES ('vendor/m', 0.000001, 0.000002, '2025-06-01T00:00:00.000000+00:00')");
  }));
  zv_stat::record_usage_event(in);
  EXPECT_EQ(fetches(), 0u);
  EXPECT_EQ(last_row("prompt_price_per_million || '|' || completion_price_per_million || '|' || currency || '|' || total_cost"),
            "7.2|14.4|CNY|7.2");

  // One second later the cache is stale: fetched, cached again, converted.
  clock->advance(std::chrono::seconds(1));
  zv_stat::record_usage_event(in);
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(last_row("prompt_price_per_million || '|' || completion_price_per_million"), "21.6|108.0");
  const std::string request = server.requests().at(0);
  EXPECT_TRUE(request.starts_with("GET /api/v1/models HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Accept: application/json\r\n"), std::string::npos);
  EXPECT_NE(request.find("User-Agent: zelvik-work/0.1\r\n"), std::string::npos);
  auto cached = usage_db::with_usage_db([](core::Db& db) { return zv_stat::read_cached_openrouter_price(db, "vendor/m"); });
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ((*cached)->price.prompt, 0.000003);
  EXPECT_EQ((*cached)->fetched_at, "2025-06-02T00:00:01.000000+00:00");

  // A user rule wins and nothing is fetched.
  upsert(R"({"model_id":"vendor/m","prompt_price_per_million":1,"completion_price_per_million":1,"currency":"usd"})");
  clock->advance(std::chrono::hours(48));
  zv_stat::record_usage_event(in);
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(last_row("currency"), "USD");

  // A failing fetch leaves the row without a price; a base URL on the host also marks the route.
  TempHome other;
  home.fix_clock("2025-06-02T00:00:00Z");
  status = 500;
  auto via_url = turn("relay", "openai", "vendor/m");
  via_url.route->base_url = "https://OpenRouter.ai/api/v1";
  zv_stat::record_usage_event(via_url);
  EXPECT_EQ(fetches(), 2u);
  EXPECT_EQ(last_row("COALESCE(prompt_price_per_million, 'NULL')"), "NULL");
  auto err = zv_stat::refresh_openrouter_prices("vendor/m");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "OpenRouter 模型价格接口返回错误 (500 Internal Server Error): " + std::string(200, 'x'));
}

TEST(OpenRouterPrices, AnEchoingProxyDoesNotShowItsCredentials) {
  TempHome home;
  zv_testing::TestServer proxy([](const std::string& req) -> std::optional<std::string> {
    return zv_testing::http_reply(502, "refused " + req);
  });
  zv_testing::write_file(home.config_path(), "[general.network_proxy]\nenabled = true\nproxy_url = \"http://ann:pr0xy-pass@127.0.0.1:" +
                                                 std::to_string(proxy.port()) + "\"\n");
  const auto err = [] {
    const zv_testing::ScopedInstall prices(zv_stat::stat_env, zv_stat::install_stat_env,
                                           {.openrouter_models_url = "http://prices.invalid/api/v1/models"});
    return zv_stat::refresh_openrouter_prices("vendor/m");
  }();
  ASSERT_FALSE(err);
  ASSERT_EQ(proxy.requests().size(), 1u);
  const std::string& text = err.error().message;
  EXPECT_TRUE(text.starts_with("OpenRouter 模型价格接口返回错误 (502 Bad Gateway): refused GET http://prices.invalid/")) << text;
  EXPECT_NE(text.find("Proxy-Authorization: Basic [REDACTED]"), std::string::npos) << text;
  EXPECT_EQ(text.find("pr0xy-pass"), std::string::npos) << text;
}

TEST(OpenRouterPrices, ListParsingAndConversion) {
  struct Case {
    const char* body;
    std::optional<std::pair<double, double>> want;
  } cases[] = {
      {R"({"data":[{"id":" Vendor/M ","pricing":{"prompt":"0.000003","completion":0.000015}}]})", {{3e-06, 1.5e-05}}},
      {R"({"data":[{"id":"vendor/m","pricing":{"prompt":"1","completion":null}},{"id":"vendor/m","pricing":{"prompt":0,"completion":"2"}}]})",
       {{0, 2}}},
      {R"({"data":[{"id":"vendor/m","pricing":{"prompt":-1,"completion":"1"}}]})", std::nullopt},
      {R"({"data":[{"id":"vendor/m","pricing":{"prompt":"abc","completion":"1"}}]})", std::nullopt},
      {R"({"data":[{"id":"vendor/m","pricing":{"prompt":"inf","completion":"1"}}]})", std::nullopt},
      {R"([{"id":"vendor/m"}])", std::nullopt},
      {R"({"data":{"id":"vendor/m"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = zv_stat::parse_openrouter_price_list(c.body, "vendor/m");
    ASSERT_TRUE(r) << c.body;
    ASSERT_EQ(r->has_value(), c.want.has_value()) << c.body;
    if (c.want) {
      EXPECT_EQ((*r)->prompt, c.want->first) << c.body;
      EXPECT_EQ((*r)->completion, c.want->second) << c.body;
    }
  }
  EXPECT_TRUE(zv_stat::parse_openrouter_price_list("not json", "m").error().message.starts_with("解析 OpenRouter 模型价格 JSON 失败: "));
  EXPECT_FALSE(*zv_stat::refresh_openrouter_prices("   "));  // no request for a blank id

  struct Rate {
    const char* env;
    double want;
  } rates[] = {{" 6.9 ", 6.9}, {"0", 7.2}, {"-1", 7.2}, {"word", 7.2}, {"inf", 7.2}};
  for (const auto& r : rates) {
    zv_testing::ScopedEnvOverride rate("ZELVIK_OPENROUTER_USD_TO_CNY_RATE", r.env);
    EXPECT_EQ(zv_stat::usd_to_cny_rate(), r.want) << r.env;
  }
  auto conv = zv_stat::convert_openrouter_price(3e-06, 1.5e-05);
  EXPECT_EQ(conv.prompt_per_million, 21.6);
  EXPECT_EQ(conv.completion_per_million, 108);
  EXPECT_EQ(conv.currency, "CNY");
}

TEST(PricingCommands, UpsertNormalisesAndReplacesExactReplies) {
  TempHome home;
  auto clock = home.fix_clock("2025-06-01T08:00:00Z");
  EXPECT_EQ(call("upsert_token_pricing_cmd",
                 R"({"req":{"provider_name":" OpenAI ","model_id":" GPT-X ","prompt_price_per_million":2,"completion_price_per_million":8.5,"currency":"cny","note":"  first  "}})")
                .body,
            R"({"ok":true,"data":{"provider_name":"openai","protocol":null,"model_id":"gpt-x","prompt_price_per_million":2.0,"completion_price_per_million":8.5,"currency":"CNY","note":"first","created_at":"2025-06-01T08:00:00.000000+00:00","updated_at":"2025-06-01T08:00:00.000000+00:00"},"error":null})");
  clock->advance(std::chrono::minutes(1));
  EXPECT_EQ(call("upsert_token_pricing_cmd",
                 R"({"req":{"provider_name":"openai","protocol":"","model_id":"gpt-x","prompt_price_per_million":0,"completion_price_per_million":1,"currency":"abcdefghijklmnopqrst"}})")
                .body,
            R"({"ok":true,"data":{"provider_name":"openai","protocol":null,"model_id":"gpt-x","prompt_price_per_million":0.0,"completion_price_per_million":1.0,"currency":"ABCDEFGHIJKLMNOP","note":null,"created_at":"2025-06-01T08:00:00.000000+00:00","updated_at":"2025-06-01T08:01:00.000000+00:00"},"error":null})");
  upsert(R"({"model_id":"gpt-x","prompt_price_per_million":1,"completion_price_per_million":1,"note":")" + std::string(600, 'n') + "\"}");
  upsert(R"({"model_id":"a-model","prompt_price_per_million":1,"completion_price_per_million":1,"currency":"  "})");

  auto list = call("list_token_pricing_cmd", "{}");
  auto doc = core::parse_json(list.body);
  ASSERT_TRUE(doc) << list.body;
  const auto& rules = doc->find("data")->items();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].find("model_id")->as_string(), "a-model");
  EXPECT_EQ(rules[0].find("currency")->as_string(), "USD");
  EXPECT_TRUE(rules[1].find("provider_name")->is_null());  // empty provider lists first
  EXPECT_EQ(rules[1].find("note")->as_string().size(), 512u);
  EXPECT_EQ(rules[2].find("provider_name")->as_string(), "openai");
}

TEST(PricingCommands, RefusalsInOrder) {
  TempHome home;
  struct Case {
    const char* req;
    const char* body;
  } cases[] = {
      {R"({"model_id":"  ","prompt_price_per_million":-1,"completion_price_per_million":-1})",
       R"({"ok":false,"data":null,"error":"model_id 不能为空"})"},
      {R"({"model_id":"m","prompt_price_per_million":-0.01,"completion_price_per_million":-1})",
       R"({"ok":false,"data":null,"error":"prompt_price_per_million 必须是大于等于 0 的数字"})"},
      {R"({"model_id":"m","prompt_price_per_million":1,"completion_price_per_million":-1})",
       R"({"ok":false,"data":null,"error":"completion_price_per_million 必须是大于等于 0 的数字"})"},
      {R"({"model_id":"m","prompt_price_per_million":"1","completion_price_per_million":1})",
       "invalid args `req` for command `upsert_token_pricing_cmd`: invalid type: string \"1\", expected f64"},
      {R"({"prompt_price_per_million":1,"completion_price_per_million":1})",
       "invalid args `req` for command `upsert_token_pricing_cmd`: missing field `model_id`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("upsert_token_pricing_cmd", std::string("{\"req\":") + c.req + "}").body, c.body) << c.req;
  }
  EXPECT_EQ(call("list_token_pricing_cmd", "{}").body, R"({"ok":true,"data":[],"error":null})");
}

}  // namespace
