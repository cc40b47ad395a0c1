/*
 * Runs the provider and tier stores against real files in a test home, covering missing, broken
 * and non-UTF-8 files, strict reading, saving and routing. The later tests check the protocol
 * parsers and the pet agent normalizers, which work on plain values. The store caches live as long
 * as the process, so tests that change a file by hand use rewrite_file, whose new modification
 * time forces the next load to parse. Messages are compared word for word where users see them,
 * and log lines are counted to show that repeated loads do not repeat them.
 */
#include "settings/providers.hpp"

#include <functional>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "settings/config.hpp"
#include "settings/credentials.hpp"
#include "settings/pet_agents.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"
#include "testing/log_capture.hpp"

namespace settings {
namespace {

class Providers : public zv_testing::HomeTest {
 protected:
  ProviderConfig provider(std::string id, ProviderApiKind k, std::vector<std::string> models) {
    ProviderConfig p;
    p.id = id;
    p.name = "Name of " + id;
    // Really encrypted, so a routing test gets the plain text back only if decryption works.
    p.encrypted_key = *encrypt_secret_v2("key-of-" + id);
    p.endpoints = {{k, "https://" + id + ".example/v1"}};
    for (auto& m : models) p.models.push_back({m, {ModelModality::text}});
    p.custom_headers = {{"X-Org", id}};
    return p;
  }
};

TEST_F(Providers, MissingFilesGiveEmptyStores) {
  // A missing file counts as an empty store, not as a failure; the bindings below keep their
  // default members.
  EXPECT_TRUE(load_provider_store()->empty());
  auto a = load_active_config();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->general.protocol, ProviderApiKind::openai);
  EXPECT_TRUE(a->fast.provider_id.empty());
}

TEST_F(Providers, OpeningTheStoreRemovesWritesCutShort) {
  const auto stale = zv_testing::put_stale_temp_file(settings(), "providers.toml");
  const auto config_stale = zv_testing::put_stale_temp_file(data(), "config.toml");
  // A load sweeps the directory its own file is in. The leftover beside config.toml is therefore
  // checked only after the global config has been loaded.
  EXPECT_TRUE(load_provider_store());
  EXPECT_FALSE(std::filesystem::exists(stale));
  (void)load_global_config();
  EXPECT_FALSE(std::filesystem::exists(config_stale));
}

// A store that does not read names the place and the reason, and reaches the error log once
// however often it is read.
TEST_F(Providers, BrokenStoresNameLineColumnAndReasonAndAreLoggedOnce) {
  zv_testing::LogCapture logs;
  // The second `=` is the eighth character of the third line, which is the place the expected
  // message names.
  zv_testing::rewrite_file(settings() / "providers.toml", "[[providers]]\nid = \"p\"\nname = = 1\n");
  // Failed parses are not cached, so each round goes through the parser again and must give the
  // same text, while the log count below stays at one.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(load_provider_store().error().message,
              "解析 providers.toml 失败: TOML parse error at line 3, column 8: Error while parsing value: could not "
              "determine value type");
  zv_testing::rewrite_file(settings() / "active.toml", "[general]\nprovider_id = 'p\n");
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(load_active_config().error().message.starts_with("TOML parse error at line 2, column ")) << i;
  zv_testing::rewrite_file(config_path(), "[general]\nlog_level = [\n");
  for (int i = 0; i < 2; ++i) (void)load_global_config();
  EXPECT_EQ(logs.count(core::log::Level::Error, "解析 providers.toml 失败"), 1u);
  EXPECT_EQ(logs.count(core::log::Level::Error, "解析 active.toml 失败"), 1u);
  EXPECT_EQ(logs.count(core::log::Level::Error, "解析配置失败"), 1u);
  // The log message names only the file, so the place of the error has to be in the fields.
  for (const auto& r : logs.records()) {
    if (r.level != core::log::Level::Error) continue;
    EXPECT_NE(r.fields.find("TOML parse error at line "), std::string::npos) << r.fields;
  }
}

// Drops the value and keeps the error, so that loaders with different result types fit into one
// table of cases.
template <class T>
core::Status outcome(const core::Result<T>& r) {
  ZV_CHECK(r);
  return core::ok();
}

// A store that is not UTF-8 keeps its texts (active.toml's is the reader's own, as a turn shows it
// after its prefix) and its one log line names the file and the cause.
TEST_F(Providers, AStoreThatIsNotUtf8IsLoggedWithItsFileAndCause) {
  const struct {
    const char* file;
    std::function<core::Status()> load;
    const char* message;
  } cases[] = {
      {"active.toml", [] { return outcome(load_active_config()); },
       "stream did not contain valid UTF-8"},
      {"providers.toml", [] { return outcome(load_provider_store()); },
       "解析 providers.toml 失败: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A new capture for each case, so the count of one below concerns this file alone.
    zv_testing::LogCapture logs;
    const auto path = settings() / c.file;
    // The bytes 0xff and 0xfe never occur in UTF-8, so the text is refused before the TOML parser
    // sees it. That is why the same content serves both files, although providers.toml has no
    // [general] table.
    zv_testing::rewrite_file(path, "[general]\nprovider_id = \"\xff\xfe\"\n");
    // The second load must fail with the same message but add no second log line.
    for (int i = 0; i < 2; ++i) {
      const auto st = c.load();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, c.message);
    }
    const std::string what = std::string("解析 ") + c.file + " 失败";
    ASSERT_EQ(logs.count(core::log::Level::Error, what), 1u);
    for (const auto& r : logs.records()) {
      if (r.message != what) continue;
      // Parsed rather than searched as text, so that escaping in the path cannot upset the
      // comparison.
      const auto fields = core::parse_json(r.fields);
      ASSERT_TRUE(fields) << r.fields;
      EXPECT_EQ(fields->find("path")->as_string(), core::path_display_string(path));
      EXPECT_EQ(fields->find("error")->as_string(), "stream did not contain valid UTF-8");
    }
  }
}

TEST_F(Providers, StrictReading) {
  // Gathers the lenient forms in one document: a protocol as a one-key table, an endpoint as an
  // array in field order, an unknown key that is ignored, and a model whose capabilities default
  // to text.
  zv_testing::rewrite_file(settings() / "providers.toml", R"(
[[providers]]
id = "p"
name = "P"
encrypted_key = "v2:x"
base_url = "ignored"
endpoints = [{ protocol = { gemini = {} }, base_url = "https://g" }, ["openai", "https://o"]]
[[providers.models]]
id = "m"
)");
  auto s = load_provider_store();
  ASSERT_TRUE(s) << s.error().message << " / " << s.error().cause;
  ASSERT_EQ(s->size(), 1u);
  EXPECT_EQ((*s)[0].endpoints[0].protocol, ProviderApiKind::gemini);
  EXPECT_EQ((*s)[0].endpoints[1].base_url, "https://o");
  EXPECT_EQ((*s)[0].models[0].capabilities, std::vector<ModelModality>{ModelModality::text});

  // Each document breaks one rule and fills in the required fields that come before it, so the
  // read gets as far as the fault being tested.
  struct Case { const char* doc; const char* cause; } bad[] = {
      {"[[providers]]\nid = \"p\"\nname = \"P\"\nencrypted_key = \"\"\n", "missing field `endpoints`"},
      {"[[providers]]\nid = \"p\"\nname = \"P\"\nencrypted_key = \"\"\nendpoints = [{protocol = \"OpenAI\", base_url = \"x\"}]\n",
       "unknown variant `OpenAI`"},
      {"[[providers]]\nid = \"p\"\nname = \"P\"\nencrypted_key = \"\"\nendpoints = []\nmodels = [{id = \"m\", capabilities = [\"audio\"]}]\n",
       "unknown variant `audio`"},
      {"[[providers]]\nid = \"p\"\nname = \"P\"\nencrypted_key = \"\"\nendpoints = [{protocol = {}, base_url = \"x\"}]\n",
       "wanted exactly 1 element, found 0 elements"},
  };
  for (const auto& c : bad) {
    zv_testing::rewrite_file(settings() / "providers.toml", c.doc);
    auto r = load_provider_store();
    ASSERT_FALSE(r) << c.doc;
    EXPECT_TRUE(r.error().message.starts_with("解析 providers.toml 失败: ")) << r.error().message;
    EXPECT_NE(r.error().message.find(c.cause), std::string::npos) << r.error().message;
  }
  // A file with only a comment is valid TOML without keys. Unlike a missing file it is an error,
  // because `general` is a required field.
  zv_testing::rewrite_file(settings() / "active.toml", "# nothing\n");
  EXPECT_EQ(load_active_config().error().message, "missing field `general`");
  // The display spelling is refused in a file; stored words must match in case.
  zv_testing::rewrite_file(settings() / "active.toml", "[general]\nprovider_id = \"p\"\nprotocol = \"OpenAI\"\nmodel_id = \"m\"\n");
  EXPECT_NE(load_active_config().error().message.find("unknown variant `OpenAI`"), std::string::npos);
}

TEST_F(Providers, SaveRoundTripsAndKeepsABrokenFileAside) {
  // Valid TOML, but the id is a number where text is wanted. The save has to treat it as broken
  // all the same and set it aside.
  zv_testing::rewrite_file(settings() / "providers.toml", "[[providers]]\nid = 1\n");
  ASSERT_FALSE(load_provider_store());
  std::vector<ProviderConfig> list = {provider("a", ProviderApiKind::anthropic, {"m1", "m2"})};
  ASSERT_TRUE(save_provider_store(list));
  // Exactly one copy must remain, holding the old text unchanged.
  int broken = 0;
  for (const auto& e : std::filesystem::directory_iterator(settings()))
    if (e.path().filename().string().starts_with("providers.toml.broken-")) {
      ++broken;
      EXPECT_EQ(zv_testing::read_file(e.path()), "[[providers]]\nid = 1\n");
    }
  EXPECT_EQ(broken, 1);
  // Read back from the file itself (a new time defeats the cache).
  zv_testing::rewrite_file(settings() / "providers.toml", zv_testing::read_file(settings() / "providers.toml"));
  auto back = load_provider_store();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].models.size(), 2u);
  EXPECT_EQ((*back)[0].custom_headers.at("X-Org"), "a");
  // The key text passes through a save as it is; encrypting it again would give a different text.
  EXPECT_EQ((*back)[0].encrypted_key, list[0].encrypted_key);
}

TEST_F(Providers, Routing) {
  std::vector<ProviderConfig> list = {provider("a", ProviderApiKind::openai, {"gpt"}),
                                      provider("b", ProviderApiKind::anthropic, {"claude"})};
  ASSERT_TRUE(save_provider_store(list));
  // No active.toml exists yet, so general has empty ids and there is nothing left to fall back to.
  EXPECT_EQ(resolve_role_model("general").error().message, "未配置模型，请先在设置中选择模型");
  ActiveConfig active;
  active.general = {"a", ProviderApiKind::openai, "gpt"};
  active.fast = {"b", ProviderApiKind::anthropic, "claude"};
  active.pro = {"b", ProviderApiKind::openai, "claude"};  // no such endpoint
  ASSERT_TRUE(save_active_config(active));

  // Spaces and capitals around a tier name do not matter.
  auto fast = resolve_role_model(" Fast ");
  ASSERT_TRUE(fast) << fast.error().message;
  EXPECT_EQ(fast->requested_role, "fast");
  EXPECT_EQ(fast->effective_role, "fast");
  EXPECT_EQ(fast->provider_name, "Name of b");
  EXPECT_EQ(fast->api_key, "key-of-b");
  EXPECT_EQ(fast->protocol, ProviderApiKind::anthropic);

  // `strong` means pro. That binding asks `b` for an openai endpoint, but `b` has only an
  // anthropic one, so the route comes from general and thus from provider `a`.
  auto pro = resolve_role_model(" STRONG ");
  ASSERT_TRUE(pro);
  EXPECT_EQ(pro->requested_role, "pro");
  EXPECT_EQ(pro->effective_role, "general");
  EXPECT_EQ(pro->base_url, "https://a.example/v1");
  EXPECT_EQ(pro->custom_headers.at("X-Org"), "a");
  EXPECT_EQ(resolve_role_model("max")->requested_role, "general");

  // Bindings must match ids exactly.
  for (auto b : {ModelRoleBinding{"a", ProviderApiKind::openai, "GPT"}, ModelRoleBinding{"a", ProviderApiKind::openai, "gpt "},
                 ModelRoleBinding{"  ", ProviderApiKind::openai, "gpt"}, ModelRoleBinding{"a ", ProviderApiKind::openai, "gpt"}})
    EXPECT_FALSE(is_model_binding_available(b, list)) << b.provider_id << "/" << b.model_id;

  // An undecryptable key names the cause.
  list[0].encrypted_key = "v2:AAAA";
  // The save does not look into the key. The failure appears only when general, which is bound to
  // `a`, is resolved and the key is decrypted.
  ASSERT_TRUE(save_provider_store(list));
  EXPECT_EQ(resolve_role_model("general").error().message, "解密 API Key 失败: V2 payload 太短");
}

TEST(ProtocolNames, LenientAndStrictReaders) {
  EXPECT_EQ(parse_protocol_name(" OpenAI Response "), ProviderApiKind::openai_response);
  EXPECT_EQ(parse_protocol_name("OPENAI_RESPONSE"), ProviderApiKind::openai_response);
  EXPECT_EQ(parse_protocol_name("Gemini"), ProviderApiKind::gemini);
  // Spaces inside the name are not collapsed, so two of them match no word.
  EXPECT_FALSE(parse_protocol_name("openai  response"));
  EXPECT_FALSE(parse_protocol_name(""));
  EXPECT_EQ(*parse_protocol_word("OpenAI Response"), ProviderApiKind::openai_response);
  // This reader does not trim. The leading space makes the word unknown and is repeated in the
  // message, hence two spaces after the colon.
  EXPECT_EQ(parse_protocol_word(" openai").error().message, "不支持的协议:  openai");
}

TEST(PetAgents, IdsAndTaskTypes) {
  // A dropped character leaves no gap of its own: `a . b` gives one underscore, while `a _ b`
  // keeps its own between two made from spaces. Hyphens go from the ends but underscores stay. The
  // wide space U+3000 is dropped, not turned into an underscore, and a name without usable
  // characters ends up empty.
  struct Case { const char* in; const char* out; } ids[] = {
      {" Fox Scout!! ", "fox_scout"}, {"A-B", "a-b"}, {"a . b", "a_b"}, {"a _ b", "a___b"},
      {"a\tb", "a_b"}, {"-_a_-", "_a_"}, {"Fox\u3000Scout", "foxscout"}, {"猫猫", ""},
  };
  for (const auto& c : ids) EXPECT_EQ(normalize_pet_agent_id(c.in), c.out) << c.in;
  // The three spellings become one entry, while the empty text and `!!` leave nothing and
  // disappear.
  EXPECT_EQ(normalize_route_task_types({"Research", "research", "RESEARCH ", "", "!!"}), std::vector<std::string>{"research"});
  std::vector<std::string> many;
  // One more than the cap of 12, so the last one must be cut.
  for (int i = 0; i < 13; ++i) many.push_back("t" + std::to_string(i));
  EXPECT_EQ(normalize_route_task_types(many).size(), 12u);
  EXPECT_EQ(normalize_pet_model_binding("p1", "OpenAI Response", "gpt-x"), (std::array<std::string, 3>{"p1", "openai_response", "gpt-x"}));
  // `claude` is not a protocol word, and one unusable part empties all three.
  EXPECT_EQ(normalize_pet_model_binding("p1", "claude", "m1"), (std::array<std::string, 3>{"", "", ""}));
  EXPECT_EQ(normalize_pet_model_binding("", "openai", "m1"), (std::array<std::string, 3>{"", "", ""}));
  // The limit counts characters, not bytes: each of these takes three bytes in UTF-8. The spaces
  // are trimmed first and do not count.
  EXPECT_EQ(trim_and_limit_chars("  一二三四  ", 3), "一二三");
}

TEST(PetAgents, SaveSideMakesIdsUnique) {
  auto item = [](std::string id, std::string name) {
    PetAgentItem i;
    i.id = std::move(id);
    i.name = std::move(name);
    i.auto_route_enabled = true;
    // Only blank task types, so normalizing leaves none and the automatic route must be switched
    // off.
    i.auto_route_task_types = {"", "  "};
    return i;
  };
  // One below and exactly at the id length of 32 that the expected results keep to, to show what
  // happens to a suffix with little or no room.
  const std::string id31(31, 'x'), id32(32, 'y');
  auto out = normalize_pet_agents_for_save({item("writer", "W"), item("writer", "W"), item("writer", "W"),
                                            item(" ", "Code Reviewer"), item("猫猫", "Cat"), item("x", "   "),
                                            item(id31, "A"), item(id31, "B"), item(id31, "C"), item(id32, "D"),
                                            item(id32, "E")});
  std::vector<std::string> got;
  for (const auto& p : out) got.push_back(p.id);
  // Repeats of `writer` get -2 and -3, and a blank id is replaced by one made from the name. `猫猫`
  // and the item with a blank name are dropped. The second 31-character id has room only for the
  // hyphen of its suffix; the third would come out the same and is dropped, as is the second
  // 32-character id, where no suffix fits.
  EXPECT_EQ(got, (std::vector<std::string>{"writer", "writer-2", "writer-3", "code_reviewer", id31, id31 + "-", id32}));
  EXPECT_FALSE(out[0].auto_route_enabled);  // no usable task type left
  // Twenty equal ids, more than the list may hold: they are made unique and cut to 16.
  std::vector<PetAgentItem> twenty(20, item("a", "A"));
  EXPECT_EQ(normalize_pet_agents_for_save(twenty).size(), 16u);
  // The read side keeps repeated ids.
  std::vector<PetAgentConfig> stored(3);
  for (auto& s : stored) {
    s.id = "writer";
    // Longer than the 48 characters that the read side leaves of a name.
    s.name = std::string(60, 'n');
  }
  auto read_side = normalize_pet_agents(stored);
  ASSERT_EQ(read_side.size(), 3u);
  EXPECT_EQ(read_side[2].id, "writer");
  EXPECT_EQ(read_side[0].name.size(), 48u);
}

}  // namespace
}  // namespace settings
