#include "chat/stream_turn.hpp"

#include <gtest/gtest.h>

#include "chat/turn_test_support.hpp"
#include <sys/inotify.h>
#include <unistd.h>

#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <sstream>
#include <map>
#include <mutex>
#include <set>

#include "core/fs.hpp"
#include "core/sqlite_test_support.hpp"
#include "core/store_writes.hpp"
#include "core/strings.hpp"
#include "llm/stream.hpp"
#include "debug_trace/debug_trace.hpp"
#include "memory/maintenance.hpp"
#include "session/data.hpp"
#include "settings/config.hpp"
#include "testing/http_server.hpp"
#include "testing/require_tool.hpp"
#include "testing/scoped_install.hpp"
#include "testing/small_disk.hpp"
#include "testing/wait.hpp"

namespace chat {
namespace {

using namespace testing;
using settings::ProviderApiKind;
using core::Json;
using namespace std::chrono_literals;

class TextTurn : public TurnTest {};

TEST_F(TextTurn, StreamsRecordsAndAnswersInEachProtocol) {
  config("debug_trace_enabled = true");
  const std::pair<ProviderApiKind, const char*> protocols[] = {
      {ProviderApiKind::openai, "text_openai"}, {ProviderApiKind::anthropic, "text_anthropic"},
      {ProviderApiKind::gemini, "text_gemini"}};
  int n = 0;
  for (const auto& [kind, script] : protocols) {
    SCOPED_TRACE(script);
    events_->clear();
    use_fake_provider(script, kind);
    core::Json first = text_reply("你好，我是助手。", 11, 7);
    first.set("thinking", "想一想");
    FakeProvider::instance().script(script, replies({first}));
    const std::string rid = "r" + std::to_string(++n), sid = "s" + std::to_string(n);
    ChatReply reply = chat_assistant_stream(request("  问候一下  ", "chat", rid, sid));
    ASSERT_TRUE(reply.ok) << (reply.error ? *reply.error : "");
    EXPECT_EQ(write_chat_reply(reply), R"({"ok":true,"data":{"reply":"你好，我是助手。","mode":"chat","session_id":")" + sid +
                                           R"(","model":"m-1","usage_prompt_tokens":11,"usage_completion_tokens":7},"error":null})");

    // The events: thinking as it comes, answer text batched, one usage report, then done.
    std::vector<std::string> names;
    for (auto& e : events_->all()) {
      if (names.empty() || names.back() != e.name) names.push_back(e.name);
      EXPECT_EQ(e.payload.find("request_id")->as_string(), rid) << e.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"chat-stream-thinking-chunk", "chat-stream-chunk", "chat-stream-thinking-done",
                                               "chat-stream-token-usage", "chat-stream-done"}));
    EXPECT_EQ(chunks_text(rid), "你好，我是助手。");
    auto usage = events_->named("chat-stream-token-usage");
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].payload.find("total_prompt_tokens")->as_uint(), 11u);
    EXPECT_EQ(usage[0].payload.find("round")->as_uint(), 0u);

    // What the model was sent: the system prompt first, the trimmed content last.
    auto sent = FakeProvider::instance().requests(script);
    ASSERT_EQ(sent.size(), 1u);
    const std::string body = sent[0].find("body")->dump();
    EXPECT_NE(body.find("问候一下"), std::string::npos);
    EXPECT_EQ(body.find("\"tools\""), std::string::npos) << "a chat turn offers no tools";

    auto lines = log_lines(sid);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(R"("content":"问候一下","role":"user")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(R"("content":"你好，我是助手。","model":"m-1","role":"assistant")"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].find("segments"), std::string::npos) << "a text-only reply stores no segments";
    auto state = session::find_session_entry(sid);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, session::SessionStatus::Completed);
    EXPECT_EQ(state->message_count, 2u);

    auto rows = usage_rows();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(rows.back().source, "chat_assistant_stream");
    EXPECT_EQ(rows.back().status, "success");
    EXPECT_EQ(rows.back().request_id, rid);
    EXPECT_EQ(rows.back().prompt_tokens, 11);

    auto trace = debug_trace::get_debug_trace_detail(sid, rid);
    ASSERT_TRUE(trace) << trace.error().message;
    std::vector<std::string> kinds;
    for (auto& ev : *trace) kinds.push_back(ev.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"setup", "llm_request", "llm_response", "finish"}));
    EXPECT_EQ((*trace)[0].data.find("api_key")->as_string().find("sk-fake-key-123456"), std::string::npos);
    EXPECT_FALSE(is_chat_stream_registered(rid)) << "the turn leaves the registry at its end";
  }
}

TEST_F(TextTurn, ImagesFollowTheModelTheTurnUsesAndMergeWithTheUserBefore) {
  // The tier's model reads text only; the request's own binding names one that reads images.
  settings::ProviderConfig p;
  p.id = "fake";
  p.name = "Fake";
  p.encrypted_key = *settings::encrypt_secret_v2("sk-fake-key-123456");
  p.endpoints = {{ProviderApiKind::openai, FakeProvider::instance().base_url("images", "openai")}};
  p.models = {{"m-1", {settings::ModelModality::text}}, {"m-img", {settings::ModelModality::text, settings::ModelModality::image}}};
  ASSERT_TRUE(settings::save_provider_store({p}));
  settings::ModelRoleBinding b{"fake", ProviderApiKind::openai, "m-1"};
  ASSERT_TRUE(settings::save_active_config({b, b, b}));
  // A 1×1 PNG: an attachment goes to the model by what its bytes are.
  const std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
  spit(work() / "workspace" / "s1" / "shot.png", *core::base64_decode(png));

  FakeProvider::instance().script("images", replies({text_reply("看到了"), text_reply("看不到")}));
  ChatAssistantRequest req = request("这张图");
  req.history = {{"assistant", "请发图"}, {"user", "我发一张"}};
  req.attachments = {(work() / "workspace" / "s1" / "shot.png").string()};
  req.model_binding = ChatModelBindingRequest{"fake", "OpenAI", "m-img"};
  ASSERT_TRUE(chat_assistant_stream(req).ok);
  req.model_binding.reset();
  req.request_id = "r2";
  ASSERT_TRUE(chat_assistant_stream(req).ok);

  auto sent = FakeProvider::instance().requests("images");
  ASSERT_EQ(sent.size(), 2u);
  const Json& with_binding = *sent[0].find("body");
  EXPECT_EQ(with_binding.find("model")->as_string(), "m-img");
  const auto& msgs = with_binding.find("messages")->items();
  ASSERT_EQ(msgs.size(), 3u) << "the two user messages are one";
  const std::string last = msgs.back().dump();
  EXPECT_NE(last.find("我发一张\\n\\n这张图"), std::string::npos) << last;
  EXPECT_NE(last.find("data:image/png;base64," + png), std::string::npos) << "the later message's image stays";
  const std::string tier = sent[1].find("body")->dump();
  EXPECT_EQ(tier.find("data:image/png"), std::string::npos);
  EXPECT_NE(tier.find("图片 OCR 失败"), std::string::npos) << "a text model gets the recogniser's note";
}

TEST_F(TextTurn, SetUpFailuresAreLoggedCountedAndAnswered) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* mode;
    const char* code;
    std::string message;
  };
  auto undecryptable = [] {
    use_fake_provider("setup", ProviderApiKind::openai);
    auto providers = settings::load_provider_store();
    (*providers)[0].encrypted_key = "v2:not-a-credential";
    ASSERT_TRUE(settings::save_provider_store(*providers));
  };
  auto responses_route = [] {
    use_fake_provider("setup", ProviderApiKind::openai);
    settings::ModelRoleBinding b{"fake", ProviderApiKind::openai_response, "m-1"};
    ASSERT_TRUE(settings::save_active_config({b, b, b}));
  };
  const Case cases[] = {
      {"no model at all, no free service", [] {}, "chat", "route_unresolved", "免费模型服务未配置"},
      {"a usable binding whose key does not decrypt", undecryptable, "chat", "route_unresolved",
       "读取模型配置失败：无法解析可用模型路由"},
      {"agent mode on the Responses protocol", responses_route, "agent", "protocol_unsupported",
       "当前供应商使用 OpenAI Response 协议，暂不支持代理工作模式的工具调用。请在设置中改为 OpenAI / Anthropic / Gemini。"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data() / "settings");
    c.prepare();
    const std::string rid = "f" + std::to_string(++n), sid = "sf" + std::to_string(n);
    events_->clear();
    ChatReply reply = chat_assistant_stream(request("你好", c.mode, rid, sid));
    EXPECT_FALSE(reply.ok);
    ASSERT_TRUE(reply.data);
    EXPECT_EQ(reply.data->reply, c.message);
    EXPECT_EQ(reply.error, std::optional<std::string>(c.message));
    EXPECT_TRUE(events_->all().empty()) << "no event for a set-up failure";
    EXPECT_EQ(usage_rows().back().status, c.code);
    EXPECT_EQ(log_lines(sid).size(), 2u);
    EXPECT_FALSE(is_chat_stream_registered(rid));
    if (std::string(c.mode) == "agent") {
      EXPECT_EQ(session::load_task_runtime(sid)->status, session::TaskStatus::Failed);
    }
  }
}

// A turn's error keeps the kind it had where it went wrong, for a caller in the program (the
// relay) to decide on: the route's, the set-up's and a model call's failure at the turn's end;
// the page's envelope carries its message and, after it, its kind, which the turn's line keeps
// too (the page names a failure by it, live and read back). A model call the network proxy
// refused keeps the client's own text.
TEST_F(TextTurn, AFailedTurnsErrorKeepsItsKind) {
  zv_testing::TestServer proxy([](const std::string&) {
    return zv_testing::http_reply(407, "login first", "Proxy-Authenticate: Basic realm=\"p\"\r\n");
  });
  const struct {
    const char* what;
    std::function<void()> prepare;
    core::ErrorKind kind;
    const char* message_starts;
  } cases[] = {
      {"no model at all, no free service", [] {}, core::ErrorKind::route_unresolved, "免费模型服务未配置"},
      {"a model set-up that cannot be read",
       [&] {
         use_fake_provider("kinds", ProviderApiKind::openai);
         spit(data() / "settings" / "active.toml", "general = [");
       },
       core::ErrorKind::setup_error, "读取模型配置失败: "},
      // The model call's own failure, through its retries and the turn's end: a whole answer past
      // the client's bound (the Responses protocol's one blocking call).
      {"a model call whose answer is past its bound",
       [&] {
         use_fake_provider("kinds_flood", ProviderApiKind::openai_response);
         FakeProvider::instance().script("kinds_flood", replies({Json::object({{"spaces", std::uint64_t{65} << 20}})}));
       },
       core::ErrorKind::too_large, "调用模型时出现错误: "},
      {"a model call the network proxy refused",
       [&] {
         use_fake_provider("kinds", ProviderApiKind::openai);
         auto cfg = settings::default_config();
         cfg.general.network_proxy = {.enabled = true, .proxy_url = proxy.url(""), .no_proxy = ""};
         spit(settings::global_config_path(), *settings::serialize_config_toml(cfg));
       },
       core::ErrorKind::proxy_refused, "调用模型时出现错误: OpenAI API 返回错误 (407 Proxy Authentication Required): login first"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data() / "settings");
    c.prepare();
    const std::string rid = "k" + std::to_string(++n), sid = "sk" + std::to_string(n);
    const TurnResult r = run_stream_turn(request("你好", "chat", rid, sid));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, c.kind) << r.error->message;
    EXPECT_TRUE(r.error->message.starts_with(c.message_starts)) << r.error->message;
    EXPECT_EQ(reply_envelope(r).error, std::optional<std::string>(r.error->message));
    const std::string word(core::error_kind_word(c.kind));
    EXPECT_TRUE(write_chat_reply(reply_envelope(r)).ends_with(fmt::format(R"(,"error_kind":"{}"}})", word)))
        << write_chat_reply(reply_envelope(r));
    const auto line = core::parse_json(log_lines(sid).back());
    ASSERT_TRUE(line);
    const Json* kept = line->find("turn_error_kind");
    ASSERT_TRUE(kept && kept->is_string()) << log_lines(sid).back();
    EXPECT_EQ(kept->as_string(), word);
  }
}

// The statistics database has one connection, its accesses one at a time: the turn whose usage
// row takes its log past the threshold has the log copied back into the file on that connection,
// on the task pool beside the turn, and no second connection is opened for the copy.
TEST_F(TextTurn, TheStatisticsLogIsCopiedBackOnItsOneConnection) {
  use_fake_provider("one_connection", ProviderApiKind::openai);
  FakeProvider::instance().script("one_connection", replies({text_reply("好")}), true);
  const fs::path file = usage_db::usage_db_path();
  auto& slot = usage_db::usage_db_connection();
  {
    std::lock_guard lock(slot.mutex);
    slot.db.reset();
  }
  ASSERT_TRUE(usage_db::with_usage_db([](core::Db&) { return core::ok(); }));  // the file layer is registered
  {
    std::lock_guard lock(slot.mutex);
    slot.db.reset();
  }
  core::testing::ScopedDatabaseOpens opens(file);
  ASSERT_TRUE(opens.installed());
  ASSERT_TRUE(usage_db::with_usage_db([](core::Db&) { return core::ok(); }));
  usage_db::await_log_copy();
  const auto before = fs::file_size(file);
  int turns = 0;
  while (fs::file_size(file) == before && turns < 300) {
    const std::string n = std::to_string(++turns);
    ChatReply reply = chat_assistant_stream(request("你好", "chat", "oc" + n, "soc" + n));
    ASSERT_TRUE(reply.ok) << (reply.error ? *reply.error : "");
    usage_db::await_log_copy();
  }
  ASSERT_GT(fs::file_size(file), before) << "no turn's end had the log copied back in " << turns << " turns";
  EXPECT_EQ(opens.connections(), 1) << "connections opened on the statistics file over " << turns << " turns and the copy";
}

TEST_F(TextTurn, RefusedRequestsLeaveNoTrace) {
  use_fake_provider("refused", ProviderApiKind::openai);
  ChatReply reply = chat_assistant_stream(request("   "));
  EXPECT_EQ(write_chat_reply(reply), R"({"ok":false,"data":null,"error":"请输入任务描述或问题"})");
  EXPECT_TRUE(events_->all().empty());
  EXPECT_FALSE(fs::exists(session_path("s1")));
  EXPECT_FALSE(is_chat_stream_registered("r1"));
}

// A message the page rewrote for the model (a pet dispatch block) reaches the model whole, while
// the session keeps what the user typed: its line, its title and its task, in both modes and on
// an early failure too.
TEST_F(TextTurn, TheSessionKeepsTheTypedTextAndTheModelGetsTheContent) {
  use_fake_provider("typed", ProviderApiKind::openai);
  const std::string typed = "对比一下两种方案";
  const std::string content = typed + "\n\n[智能助手调度任务]\n请使用 call_pet 工具逐个执行以下子任务";
  FakeProvider::instance().script("typed", replies({text_reply("好的"), text_reply("好的")}));
  for (const char* mode : {"chat", "agent"}) {
    SCOPED_TRACE(mode);
    const std::string sid = std::string("typed-") + mode;
    ChatAssistantRequest req = request(content, mode, sid + "-r", sid);
    req.user_display_content = "  " + typed + "  ";
    ChatReply reply = chat_assistant_stream(req);
    ASSERT_TRUE(reply.ok) << (reply.error ? *reply.error : "");
    auto lines = log_lines(sid);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(R"("content":")" + typed + R"(","role":"user")"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("智能助手调度任务"), std::string::npos) << lines[0];
    EXPECT_EQ(session::find_session_entry(sid)->title, typed);
    if (std::string_view(mode) == "agent") {
      EXPECT_EQ(session::load_task_runtime(sid)->title, typed);
    }
  }
  auto sent = FakeProvider::instance().requests("typed");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) EXPECT_NE(r.find("body")->dump().find("智能助手调度任务"), std::string::npos);

  // Failed before the model was asked (no model bound): the stored question is still the typed one.
  fs::remove_all(data() / "settings");
  ChatAssistantRequest req = request(content, "chat", "typed-early-r", "typed-early");
  req.user_display_content = typed;
  EXPECT_FALSE(chat_assistant_stream(req).ok);
  auto lines = log_lines("typed-early");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("content":")" + typed + R"(","role":"user")"), std::string::npos) << lines[0];
}

// An agent turn writes each of its session's stores once as it starts and once as it ends: every
// replacement of state.json or task.json is a rename into the session's folder.
TEST_F(TextTurn, AnAgentTurnWritesEachStoreOnceAtItsStartAndOnceAtItsEnd) {
  use_fake_provider("writes", ProviderApiKind::openai);
  FakeProvider::instance().script("writes", replies({text_reply("- [x] 看目录\n- [ ] 移动文件")}));
  session::SessionInfo s;
  s.id = "w1";
  ASSERT_TRUE(session::write_session_state(s));
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, session_path("w1").c_str(), IN_MOVED_TO), 0);

  ChatReply reply = chat_assistant_stream(request("整理文件", "agent", "w-r1", "w1"));
  ASSERT_TRUE(reply.ok) << (reply.error ? *reply.error : "");

  std::map<std::string, int> renames;
  alignas(inotify_event) char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      if (ev->len > 0) ++renames[ev->name];
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(fd);
  EXPECT_EQ(renames["state.json"], 2);
  EXPECT_EQ(renames["task.json"], 2);
  // What the single writes left: the exchange, the completed session and task with the plan.
  EXPECT_EQ(log_lines("w1").size(), 2u);
  auto state = session::find_session_entry("w1");
  EXPECT_EQ(state->state, session::SessionStatus::Completed);
  EXPECT_EQ(state->message_count, 2u);
  EXPECT_EQ(state->steps, 2u);
  auto task = session::load_task_runtime("w1");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, session::TaskStatus::Completed);
  ASSERT_EQ(task->steps.size(), 2u);
  EXPECT_EQ(task->steps[1].label, "移动文件");
}


// A turn that succeeds tells the page it is done once its files are written and renamed and its
// answer is on the disk: before done the state files' temporaries are synced (the start's and the
// end's, each before its rename) and the log's lines (one fdatasync, beside the end's
// temporaries), so what a crash of the program, or a power cut, right after done leaves is the
// whole exchange; after done, on the session's writer, the memory marker's temporary, then one
// sync of the session's folder for every rename of the turn. A chat turn has no task record.
// Every sync runs on the turn's thread or a store pool worker.
TEST_F(TextTurn, ATurnsEndTellsThePageOnceItsAnswerIsOnTheDiskAndSyncsTheRestAfter) {
  using Group = std::multiset<std::string>;  // files synced between two marks, in any order
  struct Case {
    const char* mode;
    Group before_done;
  };
  const Case cases[] = {{"agent", {"state.json", "task.json", "state.json", "task.json", "messages.jsonl"}},
                        {"chat", {"state.json", "state.json", "messages.jsonl"}}};
  const Group after_done{".pending_maintenance"};
  use_fake_provider("syncs", ProviderApiKind::openai);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const bool agent = std::string_view(c.mode) == "agent";
    const std::string sid = std::string("sync-") + c.mode, rid = "sync-r" + std::to_string(++n);
    FakeProvider::instance().script("syncs", replies({text_reply("- [x] 看目录\n- [ ] 移动文件")}));
    session::SessionInfo s;
    s.id = sid;
    ASSERT_TRUE(session::write_session_state(s));
    if (agent) {
      ASSERT_TRUE(session::save_task_runtime(sid, {}));
    }
    const fs::path folder = session_path(sid);
    // What is on the disk now, as a program killed at this moment leaves it.
    struct OnDisk {
      std::vector<std::string> lines;
      session::SessionInfo state;
      std::optional<session::TaskStatus> task;
      bool marker = false;
    };
    auto on_disk = [&] {
      OnDisk d{log_lines(sid), session::parse_session_info(folder / "state.json", sid), std::nullopt,
               fs::exists(folder / memory::kPendingMaintenanceFile)};
      if (auto text = core::read_store_file(folder / "task.json"); text && *text) {
        if (auto t = core::from_json_text<session::TaskRuntimeInfo>(**text)) d.task = t->status;
      }
      return d;
    };
    std::mutex mu;
    std::vector<Group> groups{{}};  // split at done and at each sync of the folder
    std::vector<std::string> marks, elsewhere;
    std::vector<std::uint32_t> count_at_state_sync;  // state.json's count on the disk as each temporary synced
    const pid_t turn_thread = ::gettid();
    std::set<std::string> other_threads;
    std::optional<zv_testing::ScopedInstall<core::SyncEnv>> syncs;
    syncs.emplace(core::sync_env, core::install_sync_env, core::SyncEnv{.on_sync = [&](const fs::path& p) {
      std::error_code ec;
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(mu);
      if (::gettid() != turn_thread && std::string_view(name) != "zv-store") other_threads.insert(name);
      if (fs::equivalent(p, folder, ec)) {
        marks.push_back("folder");
        groups.emplace_back();
      } else if (fs::equivalent(p.parent_path(), folder, ec)) {
        groups.back().insert(p.filename().string());
        if (p.filename() == "state.json") count_at_state_sync.push_back(session::parse_session_info(p, sid).message_count);
      } else {
        elsewhere.push_back(p.string());
      }
    }});
    struct AtDone : core::EventSink {
      std::function<void()> seen;
      std::string rid;
      void emit(std::string_view name, const Json& payload) override {
        if (name == "chat-stream-done" && payload.find("request_id")->as_string() == rid) seen();
      }
    };
    std::optional<OnDisk> at_done;
    auto sink = std::make_shared<AtDone>();
    sink->rid = rid;
    sink->seen = [&] {
      OnDisk d = on_disk();
      std::lock_guard lock(mu);
      at_done = std::move(d);
      marks.push_back("done");
      groups.emplace_back();
    };
    core::add_event_sink(sink);
    ChatReply reply = chat_assistant_stream(request("整理文件", c.mode, rid, sid));
    core::remove_event_sink(sink.get());
    session::await_session_writes(sid);
    syncs.reset();
    ASSERT_TRUE(reply.ok) << (reply.error ? *reply.error : "");

    EXPECT_EQ(marks, (std::vector<std::string>{"done", "folder"}));
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0], c.before_done) << "the state files' temporaries and the log are synced before done";
    EXPECT_EQ(groups[1], after_done) << "the marker after done, then the folder";
    EXPECT_EQ(groups[2], Group{}) << "files synced after the folder's sync";
    EXPECT_EQ(count_at_state_sync.size(), 2u);
    for (std::uint32_t count : count_at_state_sync) EXPECT_LT(count, 2u) << "the end's state.json was renamed before its sync";
    EXPECT_EQ(other_threads, std::set<std::string>{}) << "syncs on threads the turn started";
    EXPECT_EQ(elsewhere, std::vector<std::string>{});
    // A crash right after done keeps the exchange: the answer's line, the completed state and task.
    ASSERT_TRUE(at_done);
    ASSERT_EQ(at_done->lines.size(), 2u);
    EXPECT_NE(at_done->lines[1].find("移动文件"), std::string::npos) << at_done->lines[1];
    EXPECT_EQ(at_done->state.message_count, 2u);
    EXPECT_EQ(at_done->state.state, session::SessionStatus::Completed);
    EXPECT_EQ(at_done->task, agent ? std::optional(session::TaskStatus::Completed) : std::nullopt);
    EXPECT_FALSE(at_done->marker) << "the marker comes with the syncs after done";
    EXPECT_TRUE(on_disk().marker);
  }
}

// A turn whose end cannot write the session's state (the disk filled while the model answered) is
// reported failed, and its answer's line is taken out of the log again: read back later the
// session shows the question unanswered, as the page was told, and the next turn's lines after it.
TEST_F(TextTurn, ATurnReportedFailedOnAFullDiskIsNotShownAnsweredLater) {
  if (auto why = zv_testing::SmallDisk::why_not()) {
    if (zv_testing::running_in_ci()) FAIL() << *why << " under CI=true";
    GTEST_SKIP() << *why;
  }
  zv_testing::SmallDisk disk;
  use_fake_provider("fill", ProviderApiKind::openai);
  static int runs = 0;  // a gate stays open once opened: a fresh one for every run
  const std::string gate = "fill-gate-" + std::to_string(++runs);
  FakeProvider::instance().script(
      "fill", replies({Json::object({{"gate", gate}, {"text", "写到一半"}, {"rest", "磁盘满了"}}), text_reply("空间回来了")}));
  const std::string sid = "filled";
  fs::create_directories(session_path(sid).parent_path());
  fs::create_directories(disk.root() / sid);
  fs::create_directory_symlink(disk.root() / sid, session_path(sid));
  // An earlier line whose log block has room for this turn's lines: only the state files need
  // blocks the full disk does not have.
  const std::string head = R"({"content":")", tail = R"(","role":"user","timestamp":"2026-01-01T00:00:00Z"})" "\n";
  spit(session_path(sid) / "messages.jsonl", head + std::string(1024 + 16 - head.size() - tail.size(), 'a') + tail);
  session::SessionInfo s;
  s.id = sid;
  s.message_count = 1;
  ASSERT_TRUE(session::write_session_state(s));

  auto turn = start(request("磁盘满之前的问题", "chat", "fill-r1", sid));
  struct Open {
    std::string gate;
    ~Open() { FakeProvider::instance().open_gate(gate); }
  } open{gate};
  ASSERT_TRUE(events_->wait_for("chat-stream-chunk"));
  session::await_session_writes(sid);  // the start's files are in place
  disk.fill();
  FakeProvider::instance().open_gate(gate);
  ChatReply& failed = turn->join();
  ASSERT_FALSE(failed.ok);
  EXPECT_NE(failed.error.value_or("").find("保存会话失败"), std::string::npos) << failed.error.value_or("");
  session::await_session_writes(sid);
  disk.free_up();

  auto shown = [&] {
    std::vector<std::string> out;
    for (const auto& m : session::load_session_messages_or_empty(sid)) {
      const std::string text = m.content.as_string();
      out.push_back(m.role + ":" + (text.size() > 100 ? "the earlier line" : text));
    }
    return out;
  };
  EXPECT_EQ(shown(), (std::vector<std::string>{"user:the earlier line", "user:磁盘满之前的问题"}));
  ChatReply next = chat_assistant_stream(request("再问一次", "chat", "fill-r2", sid));
  ASSERT_TRUE(next.ok) << next.error.value_or("");
  EXPECT_EQ(shown(),
            (std::vector<std::string>{"user:the earlier line", "user:磁盘满之前的问题", "user:再问一次", "assistant:空间回来了"}));
}

// A provider that streams without end: 200 MiB offered, of answer text, of thinking, or of one
// tool call's arguments. The turn stops taking it at the answer's bound (16 MB), fails with a line
// that says so, and keeps what it showed: the reply (and the session's log, read back by the
// program's own reader) is the streamed text and the failure after it. The provider was read
// little past the bound, and no tool ran on arguments cut short.
TEST_F(TextTurn, AnAnswerPastItsBoundIsStoppedThereAndKeptWithItsFailure) {
  const std::string failure = "抱歉，调用模型时出现错误：回答超过 16 MB，已停止接收";
  struct Case {
    ProviderApiKind kind;
    const char* mode;
    const char* of;
    const char* script;
    std::string ch = "答";
    std::size_t weight = 3;  // what one character takes in the log line's JSON
  } cases[] = {
      {ProviderApiKind::openai, "chat", "text", "flood_text"},
      {ProviderApiKind::anthropic, "agent", "thinking", "flood_thinking"},
      {ProviderApiKind::gemini, "agent", "arguments", "flood_arguments"},
      // A control character is six bytes in the line ("\u0001"): the bound weighs it so, and the
      // line stays within what the log's reader takes.
      {ProviderApiKind::openai, "chat", "text", "flood_control", "\x01", 6},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    events_->clear();
    use_fake_provider(c.script, c.kind);
    FakeProvider::instance().script(
        c.script, replies({Json::object({{"flood", Json::object({{"bytes", 200 << 20}, {"piece", 65536}, {"of", c.of}, {"char", c.ch}})}})}));
    const std::string rid = "flood-r" + std::to_string(++n), sid = "flood-s" + std::to_string(n);
    ChatReply reply = chat_assistant_stream(request("写一个很长的回答", c.mode, rid, sid));
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.error.value_or(""), "调用模型时出现错误: 回答超过 16 MB，已停止接收");
    // Text is shown and kept to the bound, cut between characters; thinking is shown, not kept.
    const bool text = std::string_view(c.of) == "text";
    ASSERT_TRUE(reply.data);
    const std::string& got = reply.data->reply;
    if (text) {
      const std::size_t streamed = got.size() - failure.size() - 2;
      EXPECT_EQ(streamed, llm::kMaxAnswerBytes / c.weight * c.ch.size());
      EXPECT_EQ(got.substr(0, 2 * c.ch.size()), c.ch + c.ch);
      EXPECT_EQ(chunks_text(rid).size(), streamed);
      EXPECT_EQ(got.substr(streamed), "\n\n" + failure);
    } else {
      EXPECT_EQ(got, failure);
    }
    if (std::string_view(c.of) == "thinking") {
      std::size_t thought = 0;
      for (auto& e : events_->named("chat-stream-thinking-chunk")) thought += e.payload.find("chunk")->as_string().size();
      EXPECT_EQ(thought, llm::kMaxAnswerBytes / 3 * 3);
    }
    EXPECT_TRUE(events_->named("chat-stream-tool-call").empty());
    const auto messages = session::load_session_messages_or_empty(sid);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].role, "assistant");
    EXPECT_EQ(messages[1].content.as_string(), got);
    ASSERT_TRUE(messages[1].extra.contains("turn_error"));
    EXPECT_EQ(messages[1].extra.at("turn_error").as_string(), failure);

    std::optional<std::uint64_t> sent;
    ASSERT_TRUE(zv_testing::until([&] {
      const auto reqs = FakeProvider::instance().requests(c.script);
      const Json* f = reqs.size() == 1 ? reqs[0].find("flood_sent") : nullptr;
      if (f) sent = f->as_uint();
      return sent.has_value();
    }));
    EXPECT_LT(*sent, 40u << 20) << "read on far past the bound";
    EXPECT_EQ(FakeProvider::instance().requests(c.script).size(), 1u) << "an answer past its bound is not asked again";
  }
}

// The start's writes stand beside the model call and the end's: the question reaches the model
// while the start's files wait for the disk, and the end syncs its own temporaries beside them,
// renaming them only after the start's (a new session's state.json appears only once the start's
// is in place).
TEST_F(TextTurn, TheStartsSyncsRunBesideTheModelCallAndTheEndsSyncs) {
  use_fake_provider("beside", ProviderApiKind::openai);
  // A gate of the fake provider stays open once opened: a fresh one for every run of the test.
  static int runs = 0;
  const std::string gate = "beside-gate-" + std::to_string(++runs);
  FakeProvider::instance().script(
      "beside", replies({Json::object({{"gate", gate}, {"text", "先看目录。"}, {"rest", "\n- [x] 看目录"}})}));
  const std::string sid = "beside-new";
  const fs::path folder = session_path(sid);
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false, released = false;
  std::multiset<std::string> held, later;  // the syncs made before the model's answer ended, and after
  // Until the turn has ended, whatever fails below.
  const zv_testing::ScopedInstall syncs(core::sync_env, core::install_sync_env, {.on_sync = [&](const fs::path& p) {
    std::error_code ec;
    if (!fs::equivalent(p.parent_path(), folder, ec) && !fs::equivalent(p, folder, ec)) return;
    std::unique_lock lock(mu);
    (answered ? later : held).insert(p.filename().string());
    cv.notify_all();
    if (!answered) cv.wait(lock, [&] { return released; });
  }});
  // The end's syncs run on the session's writer after the turn has answered, after the checks
  // below too: they are waited for before the hook above and what it writes into go, whatever
  // fails below. (One that had taken the hook as it went wrote into the freed `later`: the heap
  // was found broken in a run on a busy machine.)
  struct AwaitWrites {
    std::string sid;
    ~AwaitWrites() { session::await_session_writes(sid); }
  } end_syncs{sid};
  // Whatever fails below, the held syncs and the model's answer go on, so the turn ends.
  struct Release {
    std::function<void()> run;
    ~Release() { run(); }
  };
  auto turn = start(request("整理文件", "agent", "beside-r", sid));
  Release release{[&] {
    {
      std::lock_guard lock(mu);
      answered = released = true;
    }
    cv.notify_all();
    FakeProvider::instance().open_gate(gate);
  }};

  ASSERT_TRUE(events_->wait_for("chat-stream-chunk")) << "the model was not asked while the start's syncs waited";
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, zv_testing::kWaitLimit, [&] { return held.size() == 2; }));
    EXPECT_EQ(held, (std::multiset<std::string>{"state.json", "task.json"}));
    answered = true;
  }
  FakeProvider::instance().open_gate(gate);
  bool beside = false, renamed = true;
  {
    std::unique_lock lock(mu);
    beside = cv.wait_for(lock, zv_testing::kWaitLimit, [&] { return later.contains("state.json") && later.contains("task.json"); });
    renamed = fs::exists(folder / "state.json") || fs::exists(folder / "task.json");
  }
  EXPECT_TRUE(beside) << "the end waited for the start's syncs before its own";
  EXPECT_FALSE(renamed) << "a file was renamed before the start's syncs ended";
  release.run();
  ChatReply& reply = turn->join();
  ASSERT_TRUE(reply.ok) << (reply.error ? *reply.error : "");

  // The end's files are the last ones: the whole exchange, the completed task with the plan.
  EXPECT_EQ(log_lines(sid).size(), 2u);
  auto state = session::find_session_entry(sid);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, session::SessionStatus::Completed);
  EXPECT_EQ(state->message_count, 2u);
  EXPECT_EQ(state->title, "整理文件");
  auto task = session::load_task_runtime(sid);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, session::TaskStatus::Completed);
  EXPECT_EQ(task->title, "整理文件");
  ASSERT_EQ(task->steps.size(), 1u);
  EXPECT_EQ(task->steps[0].label, "看目录");
}

// The page sends its role with every turn. Tying the session to it asks nothing of the disk before
// the model is asked: while every sync of the session's files is held, the question reaches the
// model, and the session already lists under the role (a new session, and one bound to another
// role before); once the syncs go on, state.json holds the role.
TEST_F(TextTurn, APageTurnTiesItsSessionToItsRoleWithNoSyncBeforeTheModelCall) {
  struct Case {
    const char* sid;
    std::optional<std::string> bound_before;
  };
  const Case cases[] = {{"bind-new", std::nullopt}, {"bind-moved", "dog"}};
  use_fake_provider("bind", ProviderApiKind::openai);
  static int runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    events_->clear();
    const std::string gate = "bind-gate-" + std::to_string(++runs);
    FakeProvider::instance().script("bind", replies({Json::object({{"gate", gate}, {"text", "好的。"}, {"rest", "完成"}})}));
    const fs::path folder = session_path(c.sid);
    if (c.bound_before) {
      session::SessionInfo s;
      s.id = c.sid;
      s.character_id = c.bound_before;
      ASSERT_TRUE(session::write_session_state(s));
    }
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    int held = 0;
    const zv_testing::ScopedInstall syncs(core::sync_env, core::install_sync_env, {.on_sync = [&](const fs::path& p) {
      std::error_code ec;
      if (!fs::equivalent(p.parent_path(), folder, ec) && !fs::equivalent(p, folder, ec)) return;
      std::unique_lock lock(mu);
      ++held;
      cv.wait(lock, [&] { return released; });
    }});
    struct Release {
      std::function<void()> run;
      ~Release() { run(); }
    };
    ChatAssistantRequest req = request("整理文件", "agent", std::string("bind-r-") + c.sid, c.sid);
    req.character_id = " cat ";
    auto turn = start(req);
    Release release{[&] {
      {
        std::lock_guard lock(mu);
        released = true;
      }
      cv.notify_all();
      FakeProvider::instance().open_gate(gate);
    }};

    ASSERT_TRUE(events_->wait_for("chat-stream-chunk")) << "the model was not asked while a sync waited";
    auto in_place = session::find_session_entry(c.sid);
    ASSERT_TRUE(in_place);
    EXPECT_EQ(in_place->character_id, "cat");
    bool listed = false;
    for (const auto& s : session::list_session_infos(0, 80, std::string("cat"))) listed = listed || s.id == c.sid;
    EXPECT_TRUE(listed) << "the session is not in the role's list while the model answers";
    release.run();
    ChatReply& reply = turn->join();
    ASSERT_TRUE(reply.ok) << (reply.error ? *reply.error : "");
    session::await_session_writes(c.sid);
    EXPECT_GE(held, 1);
    session::drop_all_session_caches();
    const auto on_disk = session::parse_session_info(folder / "state.json", c.sid);
    EXPECT_EQ(on_disk.character_id, "cat");
    EXPECT_EQ(on_disk.message_count, 2u);
  }
}

// What comes next on a session while its last turn's syncs are under way goes after them: the
// next turn asks its model at once but its start's writes wait behind them on the session's
// writer; a delete, an archive, a fork and the history's clearing wait for them first. Each case
// holds the ended turn's memory marker sync (made after done) until the next step is seen
// waiting, then lets it go.
TEST_F(TextTurn, WhatComesNextOnASessionGoesAfterItsLastTurnsSyncs) {
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> act;  // on a thread of its own; true when it did its work
    std::function<void(const std::string&)> check;  // what the session became
  };
  use_fake_provider("next", ProviderApiKind::openai);
  auto lines_of = [](const fs::path& log) {
    std::vector<std::string> out;
    std::istringstream in(slurp(log));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  int n = 0;
  const Case cases[] = {
      {"the next turn",
       [&](const std::string& sid) { return chat_assistant_stream(request("再来", "agent", sid + "-r2", sid)).ok; },
       [&](const std::string& sid) { EXPECT_EQ(log_lines(sid).size(), 4u); }},
      {"a delete", [](const std::string& sid) { return session::delete_session(sid).has_value(); },
       [&](const std::string& sid) { EXPECT_FALSE(fs::exists(session_path(sid))) << "the marker made the folder again"; }},
      {"an archive", [](const std::string& sid) { return session::archive_session(sid).has_value(); },
       [&](const std::string& sid) {
         const fs::path moved = session::archive_dir() / sid;
         EXPECT_TRUE(fs::exists(moved / memory::kPendingMaintenanceFile)) << "the marker went down before the move";
         EXPECT_EQ(lines_of(moved / "messages.jsonl").size(), 2u);
       }},
      {"a fork",
       [](const std::string& sid) {
         auto child = session::fork_session(sid, 2);
         return child && child->message_count == 2;
       },
       [&](const std::string& sid) { EXPECT_TRUE(fs::exists(session_path(sid) / memory::kPendingMaintenanceFile)); }},
      {"clearing the history", [](const std::string&) { return session::clear_history_sessions_cmd().has_value(); },
       [&](const std::string&) { EXPECT_FALSE(fs::exists(work() / "sessions")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sid = "next-" + std::to_string(++n);
    FakeProvider::instance().script("next", replies({text_reply("好的"), text_reply("再好")}));
    const fs::path folder = session_path(sid);
    const std::string key = folder.native();
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, held = false, released = false, waited = false;
    std::vector<std::string> order;  // the session's syncs: file names, "folder" for the folder's
    std::optional<zv_testing::ScopedInstall<core::SyncEnv>> syncs;
    syncs.emplace(core::sync_env, core::install_sync_env, core::SyncEnv{.on_sync = [&](const fs::path& p) {
      std::error_code ec;
      const bool is_folder = fs::equivalent(p, folder, ec);
      if (!is_folder && !fs::equivalent(p.parent_path(), folder, ec)) return;
      std::unique_lock lock(mu);
      order.push_back(is_folder ? "folder" : p.filename().string());
      if (p.filename() != memory::kPendingMaintenanceFile || !done || held) return;
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }});
    std::optional<zv_testing::ScopedInstall<core::StoreWritesEnv>> waits;
    waits.emplace(core::store_writes_env, core::install_store_writes_env, core::StoreWritesEnv{.on_wait = [&](const std::string& k) {
      std::lock_guard lock(mu);
      if (k == key) waited = true;
      cv.notify_all();
    }});
    struct Release {
      std::function<void()> run;
      ~Release() { run(); }
    };
    Release release{[&] {
      {
        std::lock_guard lock(mu);
        released = true;
      }
      cv.notify_all();
    }};
    struct AtDone : core::EventSink {
      std::function<void()> seen;
      std::string rid;
      void emit(std::string_view name, const Json& payload) override {
        if (name == "chat-stream-done" && payload.find("request_id")->as_string() == rid) seen();
      }
    };
    auto sink = std::make_shared<AtDone>();
    sink->rid = sid + "-r1";
    sink->seen = [&] {
      std::lock_guard lock(mu);
      done = true;
    };
    core::add_event_sink(sink);
    const bool ended = chat_assistant_stream(request("整理文件", "agent", sid + "-r1", sid)).ok;
    core::remove_event_sink(sink.get());
    ASSERT_TRUE(ended);
    auto next = std::async(std::launch::async, [&] { return c.act(sid); });
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, zv_testing::kWaitLimit, [&] { return held && waited; })) << "it did not wait for the syncs";
    }
    EXPECT_EQ(log_lines(sid).size(), 2u) << "the session as the ended turn left it";
    if (n == 1) {
      EXPECT_TRUE(zv_testing::until([] { return FakeProvider::instance().requests("next").size() == 2; }))
          << "the next turn's model call waited for the syncs";
    }
    release.run();
    ASSERT_EQ(next.wait_for(zv_testing::kWaitLimit), std::future_status::ready);
    EXPECT_TRUE(next.get());
    session::await_session_writes(sid);
    waits.reset();
    syncs.reset();
    c.check(sid);
    // The ended turn's syncs, all of them before anything the next step synced.
    std::lock_guard lock(mu);
    const auto folder_sync = std::find(order.begin(), order.end(), "folder");
    ASSERT_NE(folder_sync, order.end());
    EXPECT_EQ(std::multiset<std::string>(order.begin(), folder_sync + 1),
              (std::multiset<std::string>{"state.json", "task.json", "state.json", "task.json", "messages.jsonl",
                                          ".pending_maintenance", "folder"}));
  }
}

}  // namespace
}  // namespace chat
