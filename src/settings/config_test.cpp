/*
 * Checks the settings module from outside: what a file's text turns into, what a record is written
 * as, and when the cache gives way to a new reading. Most tests write config.toml in the fixture's
 * home and load it through the public functions, so parsing, key handling and caching are
 * exercised together. The order of writes and loads inside a test matters, since one cache serves
 * them all and a load fills it for the next.
 */
#include "settings/config.hpp"

#include <cmath>
#include <fstream>

#include "testing/commands.hpp"
#include "testing/files.hpp"

namespace settings {
namespace {

// For tests that may touch the settings file. The address and built-in text tests use plain TEST,
// as those functions depend on their argument alone.
class Config : public zv_testing::HomeTest {};

// The table holds pairs of input and stored form. The accepted rows show the trimming, the
// lowercased scheme and the added final slash; the refused ones each break one rule on scheme,
// host, port or path.
TEST(PythonPackageIndex, AddressesAreHttpWithAHostOrEmpty) {
  struct Case {
    const char* sent;
    const char* stored;  // nullptr: refused
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" https://cdn.jsdelivr.net/pyodide/v0.27.5/full/ ", "https://cdn.jsdelivr.net/pyodide/v0.27.5/full/"},
      {"HTTP://127.0.0.1:8000/mirror", "http://127.0.0.1:8000/mirror/"},
      {"http://[::1]:9000", "http://[::1]:9000/"},
      {"https://mirror.example", "https://mirror.example/"},
      {"ftp://mirror.example/", nullptr},
      {"file:///srv/pyodide/", nullptr},
      {"https://", nullptr},
      {"https://:80/", nullptr},
      {"https://user@mirror.example/", nullptr},
      {"https://mirror.example:/", nullptr},
      {"https://mirror.example:123456/", nullptr},
      {"https://a;script-src */", nullptr},
      {"https://mirror.example/a b/", nullptr},
      {"https://mirror.example/x?y", nullptr},
      {"https://mirror.example/'unsafe-inline'", "https://mirror.example/'unsafe-inline'/"},
      {"https://[zz]/", nullptr},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, since all rows share the same two checks.
    SCOPED_TRACE(c.sent);
    auto got = normalize_python_package_index_url(c.sent);
    // The streamed *got is evaluated only when the expectation fails, which is when a value
    // exists. In the other branch "<refused>" stands in for a missing value, so a wrong refusal is
    // reported without dereferencing an empty optional.
    if (!c.stored) EXPECT_FALSE(got.has_value()) << *got;
    else EXPECT_EQ(got.value_or("<refused>"), c.stored);
  }
}

TEST_F(Config, MissingFileGivesDefaultsAndCreatesNothing) {
  ZelvikConfig c = load_global_config();
  EXPECT_EQ(c.general.approval_mode, "auto_read");
  EXPECT_EQ(c.general.approval_timeout_secs, 60u);
  EXPECT_EQ(c.general.max_steps, 300u);
  EXPECT_EQ(c.general.max_output_tokens, 8000u);
  EXPECT_TRUE(c.general.network_proxy.use_for_llm_chat);
  EXPECT_FALSE(c.general.network_proxy.use_for_tts);
  EXPECT_EQ(c.general.thinking.anthropic_mode, "adaptive");
  EXPECT_EQ(c.agent.persona_preset, "office_partner");
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(c.agent.pet_agents.size(), 6u);
  EXPECT_EQ(c.agent.pet_agents[0].id, "fox_scout");
  EXPECT_EQ(c.agent.pet_agents[0].auto_route_task_types, std::vector<std::string>{"research"});
  EXPECT_TRUE(c.agent.pet_agents[5].auto_route_enabled);
  // Finding readable Chinese text shows that the prompt was converted back and joined to the agent
  // of the same id.
  EXPECT_NE(c.agent.pet_agents[2].system_prompt.find("海狸工程师"), std::string::npos);
  EXPECT_TRUE(c.purrnest.enabled);
  EXPECT_EQ(c.purrnest.max_active_cats, 5u);
  // Loading must not leave a file behind; the check comes after the load for that reason.
  EXPECT_FALSE(std::filesystem::exists(config_path()));
  EXPECT_EQ(load_global_config_checked().state, ConfigFileState::Missing);
}

// Sections and keys left out keep their defaults next to ones that are set, also inside nested
// tables. Unknown keys and whole unknown tables are skipped, and an integer such as 3 is accepted
// where the member is a double.
TEST_F(Config, PartialTablesTakeDefaultsPerKey) {
  zv_testing::rewrite_file(config_path(), R"(
[general]
max_steps = 12
[general.memory_strategy]
hotness_decay_days = 3
[general.thinking]
enabled = true
[agent]
persona_prompt = "be brief"
unknown_key = [1, 2]
[purrnest]
cat_scale = 1
mystery = "x"
[never_heard_of]
a = 1
)");
  auto loaded = load_global_config_checked();
  ASSERT_EQ(loaded.state, ConfigFileState::Ok) << loaded.error;
  const auto& c = loaded.config;
  EXPECT_EQ(c.general.max_steps, 12u);
  EXPECT_EQ(c.general.approval_timeout_secs, 60u);
  EXPECT_EQ(c.general.memory_strategy.hotness_decay_days, 3.0);
  EXPECT_EQ(c.general.memory_strategy.max_prompt_chars, 1800u);
  EXPECT_TRUE(c.general.thinking.enabled);
  EXPECT_EQ(c.general.thinking.gemini_level, "medium");
  EXPECT_EQ(*c.agent.persona_prompt, "be brief");
  EXPECT_EQ(c.agent.pet_agents.size(), 6u);
  EXPECT_EQ(c.purrnest.cat_scale, 1.0);
}

// One wrong value anywhere discards the whole file. 4294967296 is 2^32, one more than a u32 holds,
// and 8.0 is refused for an integer although it has no fraction.
TEST_F(Config, WrongTypesFailTheWholeRead) {
  struct Case { const char* doc; const char* error_part; } cases[] = {
      {"[purrnest]\nmax_active_cats = -1\n", "integer `-1`, expected u32"},
      {"[purrnest]\nmax_active_cats = 4294967296\n", "4294967296"},
      {"[purrnest]\nenabled = \"yes\"\n", "expected a boolean"},
      {"[general]\nmax_steps = 8.0\n", "expected u32"},
      {"[agent]\nmax_concurrent_subagents = -1\n", "expected u64"},
      {"[general.memory_strategy]\nmax_prompt_entries = -1\n", "expected u32"},
      {"general = 5\n", "expected struct GeneralConfig"},
      {"[agent]\npet_agents = 3\n", "expected a sequence"},
      {"[general\n", "TOML parse error"},
  };
  for (const auto& c : cases) {
    // A good file is loaded first, so the cache holds max_steps 7. The 300 expected below then
    // proves that a broken file gives the defaults and not the previous settings.
    zv_testing::rewrite_file(config_path(), std::string("[general]\nmax_steps = 7\n"));
    ASSERT_EQ(load_global_config().general.max_steps, 7u);
    zv_testing::rewrite_file(config_path(), c.doc);
    auto loaded = load_global_config_checked();
    EXPECT_EQ(loaded.state, ConfigFileState::Broken) << c.doc;
    EXPECT_NE(loaded.error.find(c.error_part), std::string::npos) << c.doc << " -> " << loaded.error;
    // No partial record: every section is back to its defaults.
    EXPECT_EQ(loaded.config.general.max_steps, 300u) << c.doc;
  }
}

TEST_F(Config, PetAgentListsAsStored) {
  // An empty list that is written down stays empty; only a missing key brings in the six built-in
  // agents.
  zv_testing::rewrite_file(config_path(), "[agent]\npet_agents = []\n");
  EXPECT_TRUE(load_global_config().agent.pet_agents.empty());
  // The key route_task_types is not one the record knows, so it is skipped and the list of task
  // types stays empty. The entry's other members come from PetAgentConfig's defaults, not from a
  // built-in agent.
  zv_testing::rewrite_file(config_path(), "[[agent.pet_agents]]\nid = \"x\"\nroute_task_types = [\"a\"]\n");
  auto c = load_global_config();
  ASSERT_EQ(c.agent.pet_agents.size(), 1u);
  EXPECT_EQ(c.agent.pet_agents[0].id, "x");
  EXPECT_TRUE(c.agent.pet_agents[0].enabled);
  EXPECT_FALSE(c.agent.pet_agents[0].auto_route_enabled);
  EXPECT_TRUE(c.agent.pet_agents[0].auto_route_task_types.empty());
  // Array form of a section: values in declared order, missing trailing ones defaulted.
  zv_testing::rewrite_file(config_path(), "purrnest = [false, 3.5]\n");
  c = load_global_config();
  EXPECT_FALSE(c.purrnest.enabled);
  EXPECT_EQ(c.purrnest.cat_scale, 3.5);
  EXPECT_EQ(c.purrnest.max_active_cats, 5u);
}

TEST_F(Config, WriterKeepsDeclaredOrderAndRoundTrips) {
  ZelvikConfig c = default_config();
  // This is 2^63 - 1, the largest value a signed 64-bit TOML integer can hold.
  c.general.max_context_tokens = 9223372036854775807ull;
  c.general.memory_strategy.relevance_threshold = 2.5;
  c.agent.pet_agents.resize(1);
  c.agent.max_concurrent_subagents = 4;
  auto text = serialize_config_toml(c);
  ASSERT_TRUE(text) << text.error().message;
  // A text that is not found gives npos, the largest size_t, so a key missing on the left of
  // EXPECT_LT fails the check.
  const auto pos = [&](const char* s) { return text->find(s); };
  EXPECT_LT(pos("[general]"), pos("approval_mode"));
  // Plain keys come before the sub-tables of their section, although memory_strategy is declared
  // ahead of debug_trace_enabled. In TOML a plain key after a table header would belong to that
  // table.
  EXPECT_LT(pos("debug_trace_enabled"), pos("[general.memory_strategy]"));
  EXPECT_LT(pos("[general.memory_strategy]"), pos("[general.network_proxy]"));
  EXPECT_LT(pos("[general.network_proxy]"), pos("[general.thinking]"));
  EXPECT_LT(pos("[general.thinking]"), pos("[agent]"));
  EXPECT_LT(pos("[agent]"), pos("[[agent.pet_agents]]"));
  EXPECT_LT(pos("[[agent.pet_agents]]"), pos("[purrnest]"));
  // An empty string is written out, while an optional without a value leaves no key at all.
  EXPECT_NE(pos("tavily_api_key = \"\""), std::string::npos);
  EXPECT_EQ(pos("custom_prompt_file"), std::string::npos);
  EXPECT_EQ(pos("compaction_model"), std::string::npos);

  auto back = parse_config_toml(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->general.max_context_tokens, 9223372036854775807ull);
  EXPECT_EQ(back->general.memory_strategy.relevance_threshold, 2.5);
  EXPECT_EQ(*back->agent.max_concurrent_subagents, 4u);
  EXPECT_EQ(back->agent.pet_agents, c.agent.pet_agents);

  // One past the limit: the member is unsigned and holds it, but the writer has to refuse it, and
  // its error gets the serializer's prefix.
  c.general.max_context_tokens = 9223372036854775808ull;
  auto too_big = serialize_config_toml(c);
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().message.starts_with("序列化配置失败: ")) << too_big.error().message;
}

TEST_F(Config, CacheFollowsTheFileTime) {
  zv_testing::rewrite_file(config_path(), "[general]\nmax_steps = 1\n");
  EXPECT_EQ(load_global_config().general.max_steps, 1u);
  // The same time with other bytes: the cached settings stand.
  const auto t = std::filesystem::last_write_time(config_path());
  { std::ofstream(config_path(), std::ios::trunc) << "[general]\nmax_steps = 2\n"; }
  // Putting the old time back makes the file look unchanged, which shows that the time decides and
  // not the content.
  std::filesystem::last_write_time(config_path(), t);
  EXPECT_EQ(load_global_config().general.max_steps, 1u);
  // A broken save: defaults, not the earlier settings; fixed again: read again.
  zv_testing::rewrite_file(config_path(), "[general\n");
  EXPECT_EQ(load_global_config().general.max_steps, 300u);
  zv_testing::rewrite_file(config_path(), "[general]\nmax_steps = 3\n");
  EXPECT_EQ(load_global_config().general.max_steps, 3u);
  // A removed file has no stamp, which differs from the cached one, so the earlier settings are
  // dropped.
  std::filesystem::remove(config_path());
  EXPECT_EQ(load_global_config().general.max_steps, 300u);
  // Copies are the caller's own.
  auto a = load_global_config();
  // load_global_config returns a copy, so emptying its list must leave the cached one with all six
  // agents.
  a.agent.pet_agents.clear();
  EXPECT_EQ(load_global_config().agent.pet_agents.size(), 6u);
  // A shared reading is the same reading until the file changes, and a holder keeps what it read.
  zv_testing::rewrite_file(config_path(), "[general]\nmax_steps = 4\n");
  const auto held = global_config();
  EXPECT_EQ(held->general.max_steps, 4u);
  // Equal addresses show that the second call returned the cached object and not a second reading.
  EXPECT_EQ(global_config().get(), held.get());
  zv_testing::rewrite_file(config_path(), "[general]\nmax_steps = 5\n");
  EXPECT_EQ(global_config()->general.max_steps, 5u);
  // The new reading replaces the cache entry but does not alter the old object, which the held
  // pointer keeps alive.
  EXPECT_EQ(held->general.max_steps, 4u);
}

// The key must not appear in the written text, yet loading that text has to give it back, so
// sealing and opening are tested as a pair.
TEST_F(Config, ServiceKeysAreSecretsInTheFile) {
  ZelvikConfig c = default_config();
  c.general.tavily_api_key = "tvly-secret";
  auto text = serialize_config_toml(c);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->find("tvly-secret"), std::string::npos);
  EXPECT_NE(text->find("tavily_api_key = \"v2:"), std::string::npos);
  zv_testing::rewrite_file(config_path(), *text);
  EXPECT_EQ(load_global_config().general.tavily_api_key, "tvly-secret");
  // An older file's plain key is handed out as it stands.
  zv_testing::rewrite_file(config_path(), "[general]\njina_api_key = \"jina-plain\"\n");
  // Without the "v2:" prefix nothing is decrypted and the stored text is the key.
  EXPECT_EQ(load_global_config().general.jina_api_key, "jina-plain");
}

// Values that are out of range, zero or not finite, with the two meanings of zero side by side:
// episodic_quota 0 falls back to 2, while iteration_similarity_threshold 0 is clamped to 0.3.
TEST_F(Config, MemoryStrategyBounds) {
  MemoryStrategyConfig m;
  m.relevance_threshold = std::nan("");
  m.iteration_similarity_threshold = 0;
  m.max_prompt_entries = 100;
  m.max_prompt_chars = 50;
  m.episodic_quota = 0;
  m.cold_archive_min_age_days = 1000;
  m.max_entry_content_chars = 1;
  m.cold_archive_hotness_threshold = 0;
  // Infinity is not taken for a very large value: the result is the fallback 7, not the upper
  // bound 90.
  m.hotness_decay_days = INFINITY;
  auto n = normalize_memory_strategy(m);
  EXPECT_EQ(n.relevance_threshold, 1.05);
  EXPECT_EQ(n.iteration_similarity_threshold, 0.3);
  EXPECT_EQ(n.max_prompt_entries, 24u);
  EXPECT_EQ(n.max_prompt_chars, 200u);
  EXPECT_EQ(n.episodic_quota, 2u);
  EXPECT_EQ(n.cold_archive_min_age_days, 365u);
  EXPECT_EQ(n.max_entry_content_chars, 100u);
  EXPECT_EQ(n.cold_archive_hotness_threshold, 0.01);
  EXPECT_EQ(n.hotness_decay_days, 7.0);
  // Starts again from the defaults to test both ends of a range whose lower bound is zero.
  m = {};
  m.relevance_threshold = 9;
  EXPECT_EQ(normalize_memory_strategy(m).relevance_threshold, 4.0);
  m.relevance_threshold = -1;
  EXPECT_EQ(normalize_memory_strategy(m).relevance_threshold, 0.0);
}

// A byte that cannot be text is replaced, neither dropped nor reported as an error.
TEST(BuiltinText, Unscramble) {
  EXPECT_EQ(unscramble_builtin_text(""), "");
  // 0xFF XOR the first key byte does not start a UTF-8 sequence: it comes out as U+FFFD.
  const std::string once = unscramble_builtin_text(std::string(1, static_cast<char>(0xFF)));
  EXPECT_EQ(once, "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace settings
