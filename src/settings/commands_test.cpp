#include "settings/commands.hpp"

#include "core/json.hpp"
#include "testing/http_server.hpp"
#include "settings/config.hpp"
#include "settings/global_config.hpp"
#include "settings/providers.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"
#include "testing/scoped_env.hpp"

namespace settings {
namespace {

class Commands : public zv_testing::HomeTest {
 protected:
  void SetUp() override { register_commands(table_); }
  std::string add_demo_provider() {
    return call("add_provider_cmd",
                R"({"req":{"name":"  My Provider ","api_key":" sk-1 ","protocol":"OpenAI","base_url":" https://api.example.com/v1/// ",
                   "models":["a"," a ","","b"],"custom_headers":{"X-Org":"o"}}})");
  }
};

constexpr const char* kOk = R"({"ok":true,"data":null,"error":null})";
std::string err(const std::string& text) { return R"({"ok":false,"data":null,"error":)" + core::json_quote(text) + "}"; }

TEST_F(Commands, RegistersTheSettingsRows) {
  for (const char* n : {"get_global_config", "update_global_config", "list_providers", "add_provider_cmd",
                        "update_provider_basic_cmd", "update_provider_headers_cmd", "delete_provider_cmd",
                        "add_model_to_provider_cmd", "update_model_capabilities_cmd", "delete_model_from_provider_cmd",
                        "get_active_config", "switch_role_cmd", "check_proxy_connectivity_cmd"})
    EXPECT_NE(table_.find(n), nullptr) << n;
  EXPECT_EQ(table_.find("check_proxy_connectivity_cmd")->mode, core::Mode::Task);
}

TEST_F(Commands, ProviderLifecycle) {
  EXPECT_EQ(call("list_providers"), R"({"ok":true,"data":[],"error":null})");
  EXPECT_EQ(add_demo_provider(), R"({"ok":true,"data":"my_provider","error":null})");
  EXPECT_EQ(add_demo_provider(), err("添加供应商失败: 供应商已存在: my_provider"));
  EXPECT_EQ(call("list_providers"),
            R"({"ok":true,"data":[{"id":"my_provider","name":"My Provider","protocols":["OpenAI"],)"
            R"("endpoints":[{"protocol":"OpenAI","base_url":"https://api.example.com/v1"}],)"
            R"("models":[{"id":"a","capabilities":["text"]},{"id":"b","capabilities":["text"]}],)"
            R"("custom_headers":{"X-Org":"o"}}],"error":null})");
  // The key is stored only as a credential text.
  const std::string stored = zv_testing::read_file(settings() / "providers.toml");
  EXPECT_EQ(stored.find("sk-1"), std::string::npos);
  EXPECT_NE(stored.find("encrypted_key = \"v2:"), std::string::npos);

  EXPECT_EQ(call("add_model_to_provider_cmd", R"({"providerId":"my_provider","modelId":" gpt-x "})"), kOk);
  EXPECT_EQ(call("add_model_to_provider_cmd", R"({"providerId":"my_provider","modelId":"gpt-x"})"),
            err("添加模型失败: 模型已存在: gpt-x"));
  EXPECT_EQ(call("update_model_capabilities_cmd",
                 R"({"providerId":"my_provider","modelId":"gpt-x","capabilities":["TEXT","audio","image","image"]})"),
            kOk);
  EXPECT_EQ(call("update_model_capabilities_cmd", R"({"providerId":"my_provider","modelId":"gpt-x","capabilities":["audio"]})"),
            err("至少需要一个能力标签"));
  auto models = data("list_providers").items()[0].find("models")->items();
  EXPECT_EQ(models[2].dump(), R"({"id":"gpt-x","capabilities":["text","image","image"]})");

  const std::string key_before = load_provider_store()->at(0).encrypted_key;
  EXPECT_EQ(call("update_provider_basic_cmd",
                 R"({"req":{"provider_id":"my_provider","name":"Renamed","endpoints":[{"protocol":"gemini","base_url":"https://g/"},["anthropic","https://a"]],"api_key":"  "}})"),
            kOk);
  auto p = load_provider_store()->at(0);
  EXPECT_EQ(p.id, "my_provider");
  EXPECT_EQ(p.name, "Renamed");
  EXPECT_EQ(p.endpoints.size(), 2u);
  EXPECT_EQ(p.endpoints[0].base_url, "https://g");
  EXPECT_EQ(p.encrypted_key, key_before);
  EXPECT_EQ(call("update_provider_basic_cmd", R"({"req":{"provider_id":"my_provider","name":"R","endpoints":[],"api_key":null}})"),
            err("供应商至少需要一个端点"));
  EXPECT_EQ(call("update_provider_headers_cmd", R"({"req":{"provider_id":"nope","headers":{}}})"),
            err("更新 Headers 失败: 供应商未找到: nope"));
  EXPECT_EQ(call("update_provider_headers_cmd", R"({"req":{"provider_id":"my_provider","headers":{}}})"), kOk);
  EXPECT_TRUE(load_provider_store()->at(0).custom_headers.empty());
}

TEST_F(Commands, AddProviderValidation) {
  struct Case { const char* req; std::string reply; } cases[] = {
      {R"({"name":"  ","api_key":"","protocol":"","base_url":""})", err("供应商名称不能为空")},
      {R"({"name":"n","api_key":" ","protocol":"openai","base_url":"https://x"})", err("API Key 不能为空")},
      {R"({"name":"n","api_key":"k","protocol":"openai","base_url":"/"})", err("Base URL 不能为空")},
      {R"({"name":"n","api_key":"k","protocol":"openai","base_url":"api.example.com:8080"})",
       err("Base URL 必须以 http:// 或 https:// 开头")},
      {R"({"name":"n","api_key":"k","protocol":"openai","base_url":"api.example.com/v1"})", err("Base URL 格式无效")},
      {R"({"name":"n","api_key":"k","protocol":"openai","base_url":"ftp://x"})", err("Base URL 必须以 http:// 或 https:// 开头")},
      {R"({"name":"n","api_key":"k","protocol":"openai","base_url":"https://x","models":[" ",""]})", err("请至少填写一个模型 ID")},
      {R"({"name":"n","api_key":"k","protocol":"OpenAI-Response","base_url":"https://x","models":["m"]})",
       err("不支持的协议: OpenAI-Response")},
  };
  for (const auto& c : cases) EXPECT_EQ(call("add_provider_cmd", std::string(R"({"req":)") + c.req + "}"), c.reply) << c.req;
  // A name is capped in characters, not bytes: 200 CJK characters pass the check, 201 do not.
  std::string long_name;
  for (int i = 0; i < 201; ++i) long_name += "名";
  EXPECT_EQ(call("add_provider_cmd", R"({"req":{"name":")" + long_name + R"(","api_key":"k","protocol":"openai","base_url":"https://x","models":["m"]}})"),
            err("供应商名称过长（最多 200 个字符）"));
  EXPECT_FALSE(std::filesystem::exists(settings() / "providers.toml"));
  EXPECT_EQ(call("add_provider_cmd", R"({"req":{"name":"n"}})"),
            "invalid args `req` for command `add_provider_cmd`: missing field `api_key`");
}

TEST_F(Commands, TiersAndDeletionsClearBindings) {
  // Nothing bound: general falls back on the free route, but only where that service is set up.
  EXPECT_EQ(call("get_active_config"),
            R"({"ok":true,"data":{"general":{"provider_id":"","protocol":"OpenAI","model_id":"","is_configured":false},)"
            R"("fast":{"provider_id":"","protocol":"OpenAI","model_id":"","is_configured":false},)"
            R"("pro":{"provider_id":"","protocol":"OpenAI","model_id":"","is_configured":false}},"error":null})");
  {
    zv_testing::ScopedEnvOverride signing("ZELVIK_FREE_API_SIGNING_KEY", "k");
    EXPECT_EQ(data("get_active_config").find("general")->dump(),
              R"({"provider_id":"","protocol":"OpenAI","model_id":"zelvik-free","is_configured":true})");
  }
  add_demo_provider();
  const char* bind = R"({"req":{"role":"%s","provider_id":"my_provider","protocol":"openai","model_id":"a"}})";
  for (const char* role : {"general", "strong", "fast"}) {
    char buf[256];
    std::snprintf(buf, sizeof buf, bind, role);
    EXPECT_EQ(call("switch_role_cmd", buf), kOk);
  }
  auto view = data("get_active_config");
  EXPECT_EQ(view.find("pro")->dump(), R"({"provider_id":"my_provider","protocol":"OpenAI","model_id":"a","is_configured":true})");
  EXPECT_EQ(call("switch_role_cmd", R"({"req":{"role":"Fast","provider_id":"x","protocol":"gemini","model_id":"m"}})"), kOk);
  EXPECT_EQ(load_active_config()->general.provider_id, "x");  // a capital F names general
  EXPECT_EQ(call("switch_role_cmd", R"({"req":{"role":"general","provider_id":" ","protocol":"?","model_id":""}})"),
            err("清空角色失败: 不支持清空 general 角色"));
  EXPECT_EQ(call("switch_role_cmd", R"({"req":{"role":"fast","provider_id":"p","protocol":" openai","model_id":"m"}})"),
            err("不支持的协议:  openai"));

  // Deleting model b leaves the bindings on a; deleting model a empties fast and pro.
  EXPECT_EQ(call("delete_model_from_provider_cmd", R"({"providerId":"my_provider","modelId":"b"})"), kOk);
  EXPECT_EQ(load_active_config()->fast.model_id, "a");
  EXPECT_EQ(call("delete_model_from_provider_cmd", R"({"providerId":"my_provider","modelId":"a"})"), kOk);
  auto active = *load_active_config();
  EXPECT_TRUE(active.fast.provider_id.empty());
  EXPECT_TRUE(active.pro.model_id.empty());
  EXPECT_EQ(active.general.provider_id, "x");
  EXPECT_EQ(call("delete_model_from_provider_cmd", R"({"providerId":"nope","modelId":"a"})"),
            err("删除模型失败: 供应商未找到: nope"));
  EXPECT_EQ(call("delete_provider_cmd", R"({"providerId":"unknown"})"), kOk);
  EXPECT_EQ(call("delete_provider_cmd", R"({"providerId":"my_provider"})"), kOk);
  EXPECT_EQ(call("list_providers"), R"({"ok":true,"data":[],"error":null})");
}

TEST_F(Commands, GlobalConfigViewAndUpdate) {
  auto view = data("get_global_config");
  std::vector<std::string> keys;
  for (const auto& [k, v] : view.members()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "approval_mode", "approval_timeout_secs", "default_allowed_commands", "auto_allow_all_commands",
                      "log_level", "max_steps", "log_retention_days", "max_context_tokens", "max_output_tokens",
                      "custom_prompt_file", "max_concurrent_subagents", "persona_preset", "persona_prompt", "pet_agents",
                      "memory_strategy", "network_proxy", "web_search_enabled", "tavily_api_key", "jina_api_key",
                      "summarization_enabled", "summarization_max_messages", "summarization_keep_recent",
                      "sandbox_enabled", "sandbox_timeout_secs", "python_package_index_url", "sandbox_allowed_env_vars",
                      "debug_trace_enabled", "thinking"}));
  EXPECT_EQ(view.find("python_package_index_url")->as_string(), "https://cdn.jsdelivr.net/pyodide/v0.27.5/full/");
  EXPECT_EQ(view.find("pet_agents")->size(), 6u);
  EXPECT_EQ(view.find("custom_prompt_file")->dump(), "null");
  EXPECT_EQ(view.find("memory_strategy")->find("hotness_decay_days")->dump(), "7.0");
  EXPECT_EQ(view.find("thinking")->dump(),
            R"({"enabled":false,"openai_effort":"medium","anthropic_mode":"adaptive","anthropic_effort":"medium","anthropic_budget_tokens":0,"gemini_level":"medium"})");

  EXPECT_EQ(call("update_global_config", R"({"req":{
      "approval_mode":" AUTO_ALL ","approval_timeout_secs":3,"max_steps":0,
      "default_allowed_commands":["ls"," ls ","","git status"],
      "sandbox_allowed_env_vars":[" GOPATH ","BAD-NAME","9X","","GOPATH","_X1"],
      "custom_prompt_file":"   ","max_concurrent_subagents":4,"persona_preset":"warm_supportive","persona_prompt":"  hi  ",
      "pet_agents":[{"id":"","name":"Code Reviewer","description":"d","system_prompt":"s","enabled":true}],
      "memory_strategy":{"max_prompt_chars":50,"relevance_threshold":2},
      "thinking":{"openai_effort":" High ","anthropic_mode":"enabled","gemini_level":"xhigh"},
      "tavily_api_key":"tvly-1","python_package_index_url":" HTTP://127.0.0.1:9/mirror ","unknown":true}})"),
            kOk);
  view = data("get_global_config");
  EXPECT_EQ(view.find("python_package_index_url")->as_string(), "http://127.0.0.1:9/mirror/");
  EXPECT_EQ(view.find("approval_mode")->as_string(), "auto_all");
  EXPECT_TRUE(view.find("auto_allow_all_commands")->as_bool());
  EXPECT_EQ(view.find("approval_timeout_secs")->as_uint(), 5u);
  EXPECT_EQ(view.find("max_steps")->as_uint(), 1u);
  EXPECT_EQ(view.find("default_allowed_commands")->dump(), R"(["ls","git status"])");
  EXPECT_EQ(view.find("sandbox_allowed_env_vars")->dump(), R"(["GOPATH","_X1"])");
  EXPECT_EQ(view.find("max_concurrent_subagents")->as_uint(), 4u);
  EXPECT_EQ(view.find("persona_preset")->as_string(), "emotional_companion");
  EXPECT_EQ(view.find("persona_prompt")->as_string(), "hi");
  EXPECT_EQ(view.find("pet_agents")->items().at(0).find("id")->as_string(), "code_reviewer");
  EXPECT_EQ(view.find("memory_strategy")->find("max_prompt_chars")->as_uint(), 200u);
  EXPECT_EQ(view.find("memory_strategy")->find("relevance_threshold")->dump(), "2.0");
  EXPECT_EQ(view.find("thinking")->find("openai_effort")->as_string(), "high");
  EXPECT_EQ(view.find("thinking")->find("anthropic_mode")->as_string(), "adaptive");
  EXPECT_EQ(view.find("thinking")->find("gemini_level")->as_string(), "medium");
  // The service key: masked in the view, encrypted in the file, plain to readers.
  EXPECT_EQ(view.find("tavily_api_key")->as_string(), kSecretMask);
  EXPECT_EQ(view.find("jina_api_key")->as_string(), "");
  const std::string file = zv_testing::read_file(config_path());
  EXPECT_EQ(file.find("tvly-1"), std::string::npos);
  EXPECT_EQ(file.find("custom_prompt_file"), std::string::npos);
  EXPECT_EQ(load_global_config().general.tavily_api_key, "tvly-1");

  // The mask and the empty text keep the key; the clear flag removes it.
  EXPECT_EQ(call("update_global_config", R"({"req":{"tavily_api_key":"********"}})"), kOk);
  EXPECT_EQ(call("update_global_config", R"({"req":{"tavily_api_key":""}})"), kOk);
  EXPECT_EQ(load_global_config().general.tavily_api_key, "tvly-1");
  EXPECT_EQ(call("update_global_config", R"({"req":{"clear_tavily_api_key":true}})"), kOk);
  EXPECT_EQ(load_global_config().general.tavily_api_key, "");

  EXPECT_EQ(call("update_global_config", R"({"req":{"max_steps":-1}})"),
            "invalid args `req` for command `update_global_config`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(call("update_global_config", R"({"req":{"summarization_max_messages":9223372036854775808}})"),
            err("保存配置失败: 序列化配置失败: cannot write TOML: integer 9223372036854775808 is out of range"));
  // A package index address that is not http(s) is refused whole; the stored one stays.
  EXPECT_EQ(call("update_global_config", R"({"req":{"python_package_index_url":"file:///srv/pyodide/","max_steps":7}})"),
            err("Python 包地址必须是 http:// 或 https:// 开头的完整地址，留空表示不下载"));
  EXPECT_EQ(load_global_config().general.python_package_index_url, "http://127.0.0.1:9/mirror/");
  EXPECT_NE(load_global_config().general.max_steps, 7u);
}

TEST_F(Commands, ALostMasterKeyNeverErasesStoredKeys) {
  ASSERT_EQ(call("update_global_config", R"({"req":{"jina_api_key":"jina-1"}})"), kOk);
  const std::string before = zv_testing::read_file(config_path());
  const auto start = before.find("jina_api_key = \"v2:");
  ASSERT_NE(start, std::string::npos);
  const std::string sealed = before.substr(start, before.find('\n', start) - start);
  std::filesystem::remove(settings() / "master_key.bin");
  zv_testing::rewrite_file(config_path(), before);  // a new time: the loader reads the file again

  EXPECT_EQ(load_global_config().general.jina_api_key, "");
  EXPECT_EQ(data("get_global_config").find("jina_api_key")->as_string(), kSecretMask);
  ASSERT_EQ(call("update_global_config", R"({"req":{"log_level":"warn"}})"), kOk);
  EXPECT_NE(zv_testing::read_file(config_path()).find(sealed), std::string::npos);  // written back unchanged
  EXPECT_FALSE(std::filesystem::exists(settings() / "master_key.bin"));
  // Storing a new key needs a key, and the old texts forbid making one.
  auto reply = call("update_global_config", R"({"req":{"jina_api_key":"jina-2"}})");
  EXPECT_NE(reply.find("保存配置失败: master key missing"), std::string::npos) << reply;
}

TEST_F(Commands, UpdateChecksTheProxyAndKeepsBrokenFiles) {
  EXPECT_EQ(call("update_global_config", R"({"req":{"network_proxy":{"enabled":true,"proxy_url":"  "}}})"),
            err("已启用代理网络，但代理地址为空"));
  EXPECT_FALSE(std::filesystem::exists(config_path()));
  struct Case { const char* url; const char* reply; } cases[] = {
      {"127.0.0.1:8080", "代理地址格式无效"},
      {"proxy.local:8080", "代理地址必须以 http:// 或 https:// 开头"},
      {"socks5://127.0.0.1:1080", "代理地址必须以 http:// 或 https:// 开头"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("update_global_config",
                   std::string(R"({"req":{"network_proxy":{"enabled":true,"proxy_url":")") + c.url + R"("}}})"),
              err(c.reply));
  }
  EXPECT_EQ(call("update_global_config", R"({"req":{"network_proxy":{"enabled":true,"proxy_url":" HTTP://127.0.0.1:3128 "}}})"), kOk);
  EXPECT_EQ(load_global_config().general.network_proxy.proxy_url, "HTTP://127.0.0.1:3128");

  zv_testing::rewrite_file(config_path(), "[general\nbroken = ");
  EXPECT_EQ(call("update_global_config", R"({"req":{"log_level":"debug"}})"), kOk);
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(data()))
    kept |= e.path().filename().string().starts_with("config.toml.broken-") && zv_testing::read_file(e.path()) == "[general\nbroken = ";
  EXPECT_TRUE(kept);
  EXPECT_EQ(load_global_config().general.log_level, "debug");
}

TEST_F(Commands, ProxyPasswordIsMaskedAndKept) {
  auto proxy_of = [&] { return data("get_global_config").find("network_proxy")->find("proxy_url")->as_string(); };
  auto save = [&](const std::string& url) {
    return call("update_global_config", R"({"req":{"network_proxy":{"enabled":true,"proxy_url":")" + url + R"("}}})");
  };
  ASSERT_EQ(save("http://ann:pa55-word@127.0.0.1:3128"), kOk);
  EXPECT_EQ(proxy_of(), "http://ann:********@127.0.0.1:3128");
  // The page sends the masked form back: the stored password stays, the rest is taken as sent.
  ASSERT_EQ(save("http://ann:********@127.0.0.2:3128/"), kOk);
  EXPECT_EQ(load_global_config().general.network_proxy.proxy_url, "http://ann:pa55-word@127.0.0.2:3128/");
  ASSERT_EQ(save("http://bob:n3w@127.0.0.2:3128"), kOk);
  EXPECT_EQ(load_global_config().general.network_proxy.proxy_url, "http://bob:n3w@127.0.0.2:3128");
  EXPECT_EQ(proxy_of(), "http://bob:********@127.0.0.2:3128");
  for (const char* plain : {"http://127.0.0.1:3128", "http://user@127.0.0.1:3128", "http://127.0.0.1:3128/a:b@c"}) {
    ASSERT_EQ(save(plain), kOk) << plain;
    EXPECT_EQ(proxy_of(), plain);
  }
}

TEST_F(Commands, ProxySelfTest) {
  // Proxy off: the would-be target is named, nothing is sent.
  EXPECT_EQ(call("check_proxy_connectivity_cmd"),
            R"({"ok":true,"data":{"success":false,"scope":"llm_chat","target_url":"https://www.bing.com/","status_code":null,)"
            R"("latency_ms":null,"used_fallback_target":true,"message":"代理网络未启用，请先开启“启用代理网络”","error_detail":null},"error":null})");
  EXPECT_EQ(call("check_proxy_connectivity_cmd", R"({"req":{"scope":"Relay"}})"), err("不支持的自检范围: relay"));
  EXPECT_EQ(call("check_proxy_connectivity_cmd", R"({"req":{"target_url":"ftp://x"}})"),
            err("自检目标地址必须是 http(s):// 或 ws(s)://"));
  auto d = data("check_proxy_connectivity_cmd", R"({"req":{"scope":" Chat ","target_url":"wss://h.example:444/p?q=1#f"}})");
  EXPECT_EQ(d.find("scope")->as_string(), "Chat");
  EXPECT_EQ(d.find("target_url")->as_string(), "https://h.example:444/p");
  EXPECT_FALSE(d.find("used_fallback_target")->as_bool());

  zv_testing::TestServer proxy([](const std::string& req) {
    const int status = req.find("/bad") != std::string::npos ? 502 : req.find("/auth") != std::string::npos ? 407 : 404;
    return zv_testing::http_reply(status, "body");
  });
  ASSERT_EQ(call("update_global_config",
                 R"({"req":{"network_proxy":{"enabled":true,"proxy_url":")" + proxy.url() + R"("}}})"),
            kOk);
  d = data("check_proxy_connectivity_cmd", R"({"req":{"scope":"tts"}})");
  EXPECT_EQ(d.find("message")->as_string(), "该功能未勾选使用代理，请先在“代理生效范围”中启用");

  d = data("check_proxy_connectivity_cmd", R"({"req":{"target_url":"http://upstream.invalid/ok","timeout_secs":0}})");
  EXPECT_TRUE(d.find("success")->as_bool()) << d.dump();
  EXPECT_EQ(d.find("status_code")->as_uint(), 404u);
  EXPECT_TRUE(d.find("latency_ms")->is_number());
  EXPECT_EQ(d.find("message")->as_string(), "代理可达目标，返回 HTTP 404（通常是鉴权或路径限制）");
  EXPECT_TRUE(proxy.requests().at(0).starts_with("GET http://upstream.invalid/ok HTTP/1.1")) << proxy.requests()[0];

  d = data("check_proxy_connectivity_cmd", R"({"req":{"target_url":"http://upstream.invalid/bad"}})");
  EXPECT_FALSE(d.find("success")->as_bool());
  EXPECT_EQ(d.find("message")->as_string(), "目标服务返回 HTTP 502，请检查上游服务状态");

  // 407 comes from the proxy itself: it refused, the target was never asked.
  d = data("check_proxy_connectivity_cmd", R"({"req":{"target_url":"http://upstream.invalid/auth"}})");
  EXPECT_FALSE(d.find("success")->as_bool());
  EXPECT_EQ(d.find("status_code")->as_uint(), 407u);
  EXPECT_EQ(d.find("message")->as_string(), "代理拒绝了请求：HTTP 407 Proxy Authentication Required，请检查代理的用户名和密码");

  // The general tier's endpoint is the default target of the chat scope.
  call("add_provider_cmd", R"({"req":{"name":"P","api_key":"k","protocol":"openai","base_url":"http://llm.invalid/v1","models":["m"]}})");
  call("switch_role_cmd", R"({"req":{"role":"general","provider_id":"p","protocol":"openai","model_id":"m"}})");
  d = data("check_proxy_connectivity_cmd", R"({"req":{"scope":"provider"}})");
  EXPECT_EQ(d.find("target_url")->as_string(), "http://llm.invalid/v1");
  EXPECT_FALSE(d.find("used_fallback_target")->as_bool());

  // A proxy that does not answer: a failed test, still ok in the envelope.
  zv_testing::TestServer silent([](const std::string&) { return std::nullopt; });
  zv_testing::rewrite_file(config_path(), "[general.network_proxy]\nenabled = true\nproxy_url = \"" + silent.url() + "\"\n");
  // The shortest limit (3 s) bounds this call; nothing here waits on a timer of its own.
  d = data("check_proxy_connectivity_cmd", R"({"req":{"target_url":"http://upstream.invalid/","timeout_secs":1}})");
  EXPECT_EQ(d.find("message")->as_string(), "代理连通失败");
  EXPECT_TRUE(d.find("status_code")->is_null());
  EXPECT_FALSE(d.find("error_detail")->as_string().empty());
}

}  // namespace
}  // namespace settings
