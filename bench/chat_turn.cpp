// The chat engine's costs, each against a fake provider on 127.0.0.1 and a temporary HOME:
//
//   bench_chat_turn events [deltas=500]  a provider's data line (each delta 400 characters, so the
//                                        batching releases it at once) to the `chat-stream-chunk`
//                                        frame read by a loopback event-stream client
//   bench_chat_turn setup [runs=50]      the turn's start to the provider receiving its request, with
//                                        a 2,000-message session, 26 installed skills and a role
//                                        with memory
//   bench_chat_turn tools [pairs=20]     a tool round (read_file) of an agent turn beside the SDK's
//                                        own loop (bench/sdk_tool_round.mjs), alternating, with
//                                        0, 1,000 and 2,000 links in ~/.config
//   bench_chat_turn memory [rounds=200]  resident memory of a tool loop (the provider asks for a
//                                        harmless command every round) at round 20 and at the end
//   bench_chat_turn turn [pairs=60] [existing|new] [--bare]
//                                        an agent turn whose provider streams five text deltas, run
//                                        as the page runs it, in a home as a first start leaves
//                                        it, its request as the page sends it (the default role's
//                                        id, the session's earlier exchanges as history; --bare:
//                                        neither): a POST of chat_assistant_stream to
//                                        /invoke of the loopback server, its first chunk the first
//                                        `chat-stream-chunk` frame and the reply's end the
//                                        `chat-stream-done` frame read from /events, by this
//                                        program and by a node client; beside them, in
//                                        alternating rounds, the `openai` SDK streaming the same
//                                        stand-in in its own process (bench/sdk_chat_turn.mjs,
//                                        which is also the node client): first content delta
//                                        and final completion, and each round's floor of the
//                                        reply: the SDK's call plus one fdatasync of the bytes our
//                                        turn logged, on the same disk; where node's turns spend
//                                        what ours do not (each client's call to the provider's
//                                        request, node's read of a chunk after ours, and each
//                                        client's call of the same request to a peer answering at
//                                        once: the clients' own costs); then the durable syncs of a
//                                        turn, as the store writers make them and as strace sees
//                                        the serving process make them
//   bench_chat_turn serve-memory ZELVIK [turns=500] [new|one] [--under TOOL ARGS... --]
//                                        the program `ZELVIK --serve` itself over many turns on
//                                        the same stand-in, driven over /invoke with a page's
//                                        event stream open: 500 turns each on a new session, and
//                                        500 on one session (each in a fresh program and home);
//                                        its resident memory every 50 turns and what it grew by
//                                        after the first 50. With --under the program runs under
//                                        TOOL (heaptrack, valgrind --tool=massif), ended at once
//                                        after the last turn (so the tool's record ends with what
//                                        it held then, not what it frees on the way out), and no
//                                        memory figure is taken
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/context.hpp"
#include "app/persona.hpp"
#include "character/startup.hpp"
#include "character/store.hpp"
#include "chat/commands.hpp"
#include "chat/stream_turn.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/unique_fd.hpp"
#include "file_manager/file_roots.hpp"
#include "sandbox/sandbox.hpp"
#include "session/session.hpp"
#include "settings/credentials.hpp"
#include "settings/providers.hpp"
#include "shell/serve/serve.hpp"
#include "testing/http_server.hpp"
#include "testing/scoped_install.hpp"
#include "measure.hpp"
#include "skills/catalog.hpp"
#include "skills/plugins.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string fresh_home() {
  std::string tmpl = (fs::temp_directory_path() / "zv-bench-chat-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::exit(1);
  ::setenv("HOME", tmpl.c_str(), 1);
  return tmpl;
}

// The length of the request that begins `buf` (its head and a body of its Content-Length), once
// it has all come; 0 before.
std::size_t whole_request(const std::string& buf) {
  const auto end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::string head = buf.substr(0, end);
  for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::size_t want = 0;
  if (auto cl = head.find("content-length: "); cl != std::string::npos) want = std::stoul(head.substr(cl + 16));
  return buf.size() >= end + 4 + want ? end + 4 + want : 0;
}

std::string read_request(int c) {
  std::string buf;
  char tmp[65536];
  for (;;) {
    if (whole_request(buf)) return buf;
    const auto n = ::recv(c, tmp, sizeof tmp, 0);
    if (n <= 0) return buf;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

void send_all(int c, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const auto n = ::send(c, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// A provider speaking the chat-completions stream: each connection's request goes to `answer`,
// which writes the reply (headers included) on the socket itself.
class Provider {
 public:
  using Answer = std::function<void(int socket, const std::string& request, std::size_t index)>;
  explicit Provider(Answer answer) : answer_(std::move(answer)) {
    fd_.reset(zv_testing::listen_on_loopback(&port_));
    thread_ = std::thread([this] {
      for (std::size_t i = 0; !stop_; ++i) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
          --i;
          continue;
        }
        const int c = ::accept(fd_.get(), nullptr, nullptr);
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::string req = read_request(c);
        answer_(c, req, i);
        ::shutdown(c, SHUT_WR);
        ::close(c);
      }
    });
  }
  ~Provider() {
    stop_ = true;
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  Answer answer_;
  core::UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A peer that keeps its connections and answers each request at once with `answer` (the loopback
// server's answer to the same call, head and body, as it came), stamping when each request had
// all come: without the door, the dispatcher or a turn, what a call to it costs is its client's.
class AnsweringPeer {
 public:
  explicit AnsweringPeer(std::string answer) : answer_(std::move(answer)) {
    fd_.reset(zv_testing::listen_on_loopback(&port_));
    thread_ = std::thread([this] { run(); });
  }
  ~AnsweringPeer() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  // When the requests had all come, in order.
  std::vector<Clock::time_point> arrivals() {
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  void run() {
    struct Conn {
      core::UniqueFd fd;
      std::string buf;
    };
    std::vector<Conn> conns;
    while (!stop_) {
      std::vector<pollfd> p{{fd_.get(), POLLIN, 0}};
      for (const auto& c : conns) p.push_back({c.fd.get(), POLLIN, 0});
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        if (core::UniqueFd c(::accept(fd_.get(), nullptr, nullptr)); c) {
          const int one = 1;
          ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          conns.push_back({std::move(c), {}});
        }
      }
      for (std::size_t i = p.size() - 1; i >= 1; --i) {
        if (!p[i].revents) continue;
        Conn& c = conns[i - 1];
        char tmp[65536];
        const auto n = ::recv(c.fd.get(), tmp, sizeof tmp, 0);
        if (n <= 0) {
          conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i - 1));
          continue;
        }
        c.buf.append(tmp, static_cast<std::size_t>(n));
        // Each whole request is answered at once.
        while (const std::size_t length = whole_request(c.buf)) {
          {
            std::lock_guard lock(mu_);
            arrived_.push_back(Clock::now());
          }
          c.buf.erase(0, length);
          send_all(c.fd.get(), answer_);
        }
      }
    }
  }

  std::string answer_;
  core::UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Clock::time_point> arrived_;
};

const std::string kSseHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";

std::string data_line(const core::Json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

std::string text_delta(const std::string& text) {
  return data_line(core::Json::object(
      {{"choices", core::Json(core::JsonArray{core::Json::object(
                       {{"index", 0}, {"delta", core::Json::object({{"content", text}})}})})}}));
}

std::string finish(const char* reason) {
  return data_line(core::Json::object(
             {{"choices", core::Json(core::JsonArray{core::Json::object(
                              {{"index", 0}, {"delta", core::Json::object()}, {"finish_reason", reason}})})}})) +
         "data: [DONE]\n\n";
}

void configure_provider(const std::string& base_url) {
  settings::ProviderConfig p;
  p.id = "bench";
  p.name = "Bench";
  p.encrypted_key = *settings::encrypt_secret_v2("sk-bench-key-000000");
  p.endpoints = {{settings::ProviderApiKind::openai, base_url}};
  p.models = {{"m-1", {settings::ModelModality::text}}};
  (void)settings::save_provider_store({p});
  settings::ModelRoleBinding b{"bench", settings::ProviderApiKind::openai, "m-1"};
  (void)settings::save_active_config({b, b, b});
}

double quantile(std::vector<double> ms, double q) {
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
}

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%s: n=%zu median %.3f ms, p99 %.3f ms, max %.3f ms\n", what, ms.size(), quantile(ms, 0.5),
              quantile(ms, 0.99), ms.back());
}

// ---- events ----------------------------------------------------------------------------------

// A client of the shell's event stream, as a page holds one; -1 when it cannot connect.
int open_event_stream(std::uint16_t port) {
  const int fd = zv_testing::connect_to_loopback(port);
  if (fd < 0) return -1;
  send_all(fd, "GET /events?token=bench-token HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  return fd;
}

// The program under --serve with one page's event stream open, as the events and turn modes use it.
struct ServedPage {
  core::CommandTable table;
  app::AppContext context = app::build_app_context(app::embedded_assets());
  shell::serve::ServeShell shell{{0, "bench-token"}};
  std::thread loop;
  core::UniqueFd fd;

  bool start() {
    if (!shell.build(context, table)) return false;
    loop = std::thread([this] { shell.run_event_loop(); });
    fd.reset(open_event_stream(shell.port()));
    return fd.valid();
  }
  // After the stream's reader has ended.
  void stop() {
    fd.reset();
    if (loop.joinable()) {
      shell.quit();
      loop.join();
    }
  }
  ~ServedPage() { stop(); }
};

int bench_events(int deltas) {
  fresh_home();
  std::vector<Clock::time_point> sent(static_cast<std::size_t>(deltas));
  Provider provider([&](int c, const std::string&, std::size_t) {
    send_all(c, kSseHead);
    for (int i = 0; i < deltas; ++i) {
      const std::string marker = "#" + std::to_string(i) + "#";
      std::string text = marker + std::string(400 - marker.size(), 'x');
      const std::string line = text_delta(text);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      sent[static_cast<std::size_t>(i)] = Clock::now();
      send_all(c, line);
    }
    send_all(c, finish("stop"));
  });
  configure_provider(provider.url());
  ServedPage page;
  if (!page.start()) return 1;
  const int fd = page.fd.get();

  std::vector<double> latency(static_cast<std::size_t>(deltas), -1);
  std::thread reader([&] {
    std::string buf;
    char tmp[65536];
    int seen = 0;
    while (seen < deltas) {
      const auto n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      const auto now = Clock::now();
      buf.append(tmp, static_cast<std::size_t>(n));
      std::size_t at;
      while ((at = buf.find("event: chat-stream-chunk\n")) != std::string::npos) {
        const auto end = buf.find("\n\n", at);
        if (end == std::string::npos) break;
        const std::string frame = buf.substr(at, end - at);
        buf.erase(0, end + 2);
        for (std::size_t m = frame.find('#'); m != std::string::npos; m = frame.find('#', m + 1)) {
          const auto close = frame.find('#', m + 1);
          if (close == std::string::npos) break;
          const int i = std::atoi(frame.substr(m + 1, close - m - 1).c_str());
          if (i >= 0 && i < deltas && latency[static_cast<std::size_t>(i)] < 0) {
            latency[static_cast<std::size_t>(i)] = std::chrono::duration<double, std::milli>(now - sent[static_cast<std::size_t>(i)]).count();
            ++seen;
          }
          m = close;
        }
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the stream is attached

  chat::ChatAssistantRequest req;
  req.content = "bench";
  req.mode = "chat";
  req.session_id = "bench";
  req.request_id = "bench-1";
  const auto reply = chat::chat_assistant_stream(req);
  reader.join();
  page.stop();
  if (!reply.ok) {
    std::fprintf(stderr, "turn failed: %s\n", reply.error ? reply.error->c_str() : "");
    return 1;
  }
  std::vector<double> got;
  for (double v : latency)
    if (v >= 0) got.push_back(v);
  report("provider data line to chat-stream-chunk frame", got);
  return 0;
}

// ---- set-up ----------------------------------------------------------------------------------

int bench_setup(int runs) {
  const fs::path home = fresh_home();
  std::mutex mu;
  std::vector<Clock::time_point> arrived;
  Provider provider([&](int c, const std::string&, std::size_t) {
    {
      std::lock_guard lock(mu);
      arrived.push_back(Clock::now());
    }
    send_all(c, kSseHead + text_delta("好") + finish("stop"));
  });
  configure_provider(provider.url());

  // 26 installed skills, all bound to a role whose memory and soul files have content.
  std::vector<std::string> ids;
  for (const auto& item : skills::builtin_plugin_catalog()) ids.push_back(item.id);
  (void)skills::save_plugin_store(ids);
  character::CharacterConfig role = character::default_character();
  role.id = "bench-role";
  role.name = "Bench";
  role.skill_ids = ids;
  (void)character::save_character_store({character::default_character(), role});
  spit(home / ".zelvik" / "characters" / "bench-role" / "soul.md", "---\nname: bench\n---\n" + std::string(3000, 's'));
  std::string memory;
  for (int i = 0; i < 200; ++i) memory += "- 记忆条目 " + std::to_string(i) + "：用户喜欢简洁的回答\n";
  spit(home / ".zelvik" / "characters" / "bench-role" / "memory" / "index.md", memory);

  // A session of 2,000 messages, and the page's last 40 of them as history.
  const std::string sid = "bench-session";
  std::string lines;
  for (int i = 0; i < 2000; ++i) {
    lines += core::Json::object({{"content", "消息 " + std::to_string(i) + std::string(200, 'm')},
                                 {"role", i % 2 ? "assistant" : "user"},
                                 {"timestamp", "2026-01-01T00:00:00+00:00"}})
                 .dump() +
             "\n";
  }
  spit(session::session_dir(sid) / "messages.jsonl", lines);
  session::SessionInfo info;
  info.id = sid;
  info.message_count = 2000;
  info.character_id = "bench-role";
  (void)session::write_session_state(info);

  std::vector<double> ms;
  for (int r = 0; r < runs + 3; ++r) {
    chat::ChatAssistantRequest req;
    req.content = "继续整理文件";
    req.mode = "agent";
    req.session_id = sid;
    req.character_id = "bench-role";
    req.request_id = "setup-" + std::to_string(r);
    for (int i = 1960; i < 2000; ++i) req.history.push_back({i % 2 ? "assistant" : "user", "消息 " + std::to_string(i)});
    const auto t0 = Clock::now();
    const auto reply = chat::chat_assistant_stream(req);
    if (!reply.ok) {
      std::fprintf(stderr, "turn failed: %s\n", reply.error ? reply.error->c_str() : "");
      return 1;
    }
    std::lock_guard lock(mu);
    if (r >= 3) ms.push_back(std::chrono::duration<double, std::milli>(arrived.back() - t0).count());
  }
  report("turn start to the first model request", ms);
  return 0;
}

// ---- memory ------------------------------------------------------------------------------------

long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

int bench_memory(int rounds) {
  const fs::path home = fresh_home();
  spit(home / ".zelvik" / "config.toml", "[general]\napproval_mode = \"auto_all\"\nmax_steps = 1000\n");
  std::atomic<int> tool_rounds{0};
  long at_20 = 0, at_end = 0;
  Provider provider([&](int c, const std::string& request, std::size_t) {
    // Summary calls carry no tools: they get a short summary.
    if (request.find("\"tools\"") == std::string::npos) {
      send_all(c, kSseHead + text_delta("摘要：已执行若干条 echo 命令。") + finish("stop"));
      return;
    }
    const int n = tool_rounds++;
    if (n == 20) at_20 = resident_kib();
    if (n >= rounds) {
      at_end = resident_kib();
      send_all(c, kSseHead + text_delta("完成") + finish("stop"));
      return;
    }
    const std::string args = core::Json::object({{"command", "echo round " + std::to_string(n)}}).dump();
    const core::Json call = core::Json::object(
        {{"index", 0}, {"id", "call-" + std::to_string(n)}, {"type", "function"},
         {"function", core::Json::object({{"name", "run_command"}, {"arguments", args}})}});
    const std::string delta = data_line(core::Json::object(
        {{"choices", core::Json(core::JsonArray{core::Json::object(
                         {{"index", 0}, {"delta", core::Json::object({{"tool_calls", core::Json(core::JsonArray{call})}})}})})}}));
    send_all(c, kSseHead + delta + finish("tool_calls"));
  });
  configure_provider(provider.url());
  chat::ChatAssistantRequest req;
  req.content = "循环执行命令";
  req.mode = "agent";
  req.session_id = "bench-memory";
  req.request_id = "memory-1";
  const auto t0 = Clock::now();
  const auto reply = chat::chat_assistant_stream(req);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!reply.ok) {
    std::fprintf(stderr, "turn failed: %s\n", reply.error ? reply.error->c_str() : "");
    return 1;
  }
  std::printf("tool loop of %d rounds in %.1f s: resident %.1f MiB at round 20, %.1f MiB at round %d (%+.2f MiB)\n",
              rounds, secs, static_cast<double>(at_20) / 1024, static_cast<double>(at_end) / 1024, rounds,
              static_cast<double>(at_end - at_20) / 1024);
  return 0;
}

// ---- a tool round, beside the SDK's loop -------------------------------------------------------

// A tool round as the stand-in sees it: from the end of its answer that asks for `read_file` to
// the next request (the client's parse of the call, the tool judged and run, the next request made
// and sent), for an agent turn of ours and for the SDK's own loop (bench/sdk_tool_round.mjs), in
// alternating pairs, with 0, 1,000 and 2,000 links in ~/.config (stow's layout, each into a file of
// a dotfiles folder in the root the file is read from).
double load_average() {
  double l = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

int bench_tools(int rounds, int pairs) {
  const fs::path home = fresh_home();
  const fs::path root = home.parent_path() / (home.filename().string() + "-root");
  const fs::path file = root / "src" / "main.c";
  spit(file, "int main(void) { return 0; }\n");
  spit(home / ".zelvik" / "config.toml", "[general]\napproval_mode = \"auto_all\"\nmax_steps = 1000\n");
  spit(file_manager::file_roots_path(), "default_allowed_roots = [" + core::json_quote(root.string()) + "]\n");
  std::mutex mu;
  struct Seen {
    Clock::time_point arrived, sent;
    bool tools = false;
  };
  std::vector<Seen> seen;
  int asked = 0;
  int without_file = 0;
  Provider provider([&](int c, const std::string& request, std::size_t) {
    const auto arrived = Clock::now();
    const bool tools = request.find("\"tools\"") != std::string::npos;
    // The SDK reads the message's role from the first chunk.
    const std::string role = data_line(core::Json::object({{"choices", core::Json(core::JsonArray{core::Json::object(
                                 {{"index", 0}, {"delta", core::Json::object({{"role", "assistant"}})}})})}}));
    std::string answer;
    if (!tools) {
      answer = kSseHead + role + text_delta("摘要：已读取若干文件。") + finish("stop");
    } else if (asked >= rounds) {
      answer = kSseHead + role + text_delta("完成") + finish("stop");
      asked = 0;
    } else {
      const int n = asked++;
      const std::string args = core::Json::object({{"path", file.string()}}).dump();
      const core::Json call = core::Json::object({{"index", 0}, {"id", "call-" + std::to_string(n)}, {"type", "function"},
                                                  {"function", core::Json::object({{"name", "read_file"}, {"arguments", args}})}});
      answer = kSseHead + role + data_line(core::Json::object({{"choices", core::Json(core::JsonArray{core::Json::object(
                                        {{"index", 0}, {"delta", core::Json::object({{"tool_calls", core::Json(core::JsonArray{call})}})}})})}})) +
               finish("tool_calls");
    }
    send_all(c, answer);
    std::lock_guard lock(mu);
    seen.push_back({arrived, Clock::now(), tools});
    // Each round's request carries the file the tool read (the first of a loop has none yet).
    if (tools && request.find("int main(void)") == std::string::npos) ++without_file;
  });
  configure_provider(provider.url());
  // The rounds of what the stand-in saw since `from`: a tool answer to the next tool request, with
  // no other request in between (a summary of ours is not a round).
  const auto gaps_since = [&](std::size_t from, std::vector<double>& into) {
    std::lock_guard lock(mu);
    for (std::size_t i = from; i + 1 < seen.size(); ++i)
      if (seen[i].tools && seen[i + 1].tools)
        into.push_back(std::chrono::duration<double, std::milli>(seen[i + 1].arrived - seen[i].sent).count());
  };
  const auto mark = [&] {
    std::lock_guard lock(mu);
    return seen.size();
  };

  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::close(to_child[1]);
    ::close(from_child[0]);
    const std::string script = (fs::path(ZV_SOURCE_DIR) / "bench" / "sdk_tool_round.mjs").string();
    const std::string url = provider.url();
    ::execl(ZV_NODE, ZV_NODE, script.c_str(), url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  FILE* from_sdk = ::fdopen(from_child[0], "r");
  char buf[256];
  if (!std::fgets(buf, sizeof buf, from_sdk) || std::string(buf).rfind("ready", 0) != 0) {
    std::fprintf(stderr, "the SDK loop did not start\n");
    return 1;
  }
  const auto sdk_loop = [&] {
    if (::write(to_child[1], "go\n", 3) != 3 || !std::fgets(buf, sizeof buf, from_sdk)) std::exit(1);
  };
  int turns = 0;
  const auto our_turn = [&] {
    chat::ChatAssistantRequest req;
    req.content = "逐个读取文件";
    req.mode = "agent";
    req.session_id = "bench-tools-" + std::to_string(turns);
    req.request_id = "tools-" + std::to_string(turns++);
    if (!chat::chat_assistant_stream(req).ok) std::exit(1);
  };

  int links = 0;
  for (const int want : {0, 1000, 2000}) {
    for (; links < want; ++links) {
      const std::string n = std::to_string(links);
      spit(root / "dotfiles" / ("app" + n + ".conf"), "x\n");
      fs::create_directories(home / ".config" / ("app" + n));
      fs::create_symlink(root / "dotfiles" / ("app" + n + ".conf"), home / ".config" / ("app" + n) / "config");
    }
    (void)sandbox::user_places(home, std::chrono::milliseconds(60000));
    our_turn();
    sdk_loop();
    std::vector<double> ours, sdk, ratios;
    for (int p = 0; p < pairs; ++p) {
      std::vector<double> o, k;
      for (int half = 0; half < 2; ++half) {
        const bool ours_now = (half == 0) == (p % 2 == 0);
        const std::size_t from = mark();
        if (ours_now) our_turn();
        else sdk_loop();
        gaps_since(from, ours_now ? o : k);
      }
      ratios.push_back(quantile(o, 0.5) / quantile(k, 0.5));
      ours.insert(ours.end(), o.begin(), o.end());
      sdk.insert(sdk.end(), k.begin(), k.end());
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("%d links in ~/.config: a tool round, ours median %.3f ms (p99 %.3f), the SDK's loop median %.3f ms (p99 %.3f): "
                "%.2f x; per pair min / median / max %.2f / %.2f / %.2f (%d pairs of %d rounds, load %.2f)\n",
                want, quantile(ours, 0.5), quantile(ours, 0.99), quantile(sdk, 0.5), quantile(sdk, 0.99),
                quantile(ours, 0.5) / quantile(sdk, 0.5), ratios.front(), quantile(ratios, 0.5), ratios.back(), pairs, rounds,
                load_average());
  }
  ::close(to_child[1]);
  std::fclose(from_sdk);
  ::waitpid(pid, nullptr, 0);
  // One request a loop (its first) goes without the file; any other is a round whose tool failed.
  const int loops = 2 * (3 * (pairs + 1)) + 1;
  if (without_file != loops) {
    std::fprintf(stderr, "%d requests went without the file read, %d expected: a tool round failed\n", without_file, loops);
    return 1;
  }
  return 0;
}

// ---- a whole turn over the transport, beside the SDK ---------------------------------------------

// The times at which the event-stream client read each request's frames.
struct FrameTimes {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, Clock::time_point> first_chunk, last_chunk, done;
};

// One POST to /invoke as the page's fetch makes it (on the connection kept from the last call);
// the answer's body, empty when the call failed (and in `whole`, when given, the answer as it came).
std::string post_invoke(bench::InvokeClient& client, const std::string& body, std::string* whole = nullptr) {
  const std::string got = client.post(body);
  if (whole) *whole = got;
  const auto head_end = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.1 200", 0) != 0 || head_end == std::string::npos) return {};
  return got.substr(head_end + 4);
}

// The SDK side of the pairs: node running bench/sdk_chat_turn.mjs, a separate process that reads
// the stand-in's stream itself and answers each "go" line with its own timing.
class SdkPeer {
 public:
  // With `serve_port`, it also runs our turns on the loopback server as the page does.
  bool start(const std::string& base_url, const std::string& expected, std::uint16_t serve_port) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return false;
    const fs::path script = fs::path(ZV_SOURCE_DIR) / "bench" / "sdk_chat_turn.mjs";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      const std::string port = std::to_string(serve_port);
      ::execl(ZV_NODE, ZV_NODE, script.c_str(), base_url.c_str(), expected.c_str(), "--serve", port.c_str(),
              "bench-token", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = ::fdopen(from_child[0], "r");
    return pid_ > 0 && line() == "ready";
  }
  // One call's reply and first chunk in ms (negative when the peer failed or does not tell), and
  // when node began it (this process's clock: node's monotonic clock is the same).
  struct Times {
    double total = -1, first = -1;
    Clock::time_point at{};
  };
  // One SDK call.
  Times once() { return ask("go\n", "sdk-ms "); }
  // One of our turns, from node.
  // `page`: with the default role's id; `keep_history`: the session's earlier exchanges as history.
  Times ours(const std::string& session, const std::string& rid, bool page, bool keep_history) {
    return ask("ours " + request_words(session, rid, page, keep_history), "ours-ms ");
  }
  // The same request to the peer on `port` that answers at once, to its answer.
  Times to_peer(std::uint16_t port, const std::string& session, const std::string& rid, bool page, bool keep_history) {
    return ask("peer " + std::to_string(port) + " " + request_words(session, rid, page, keep_history), "peer-ms ");
  }
  ~SdkPeer() {
    if (in_ >= 0) ::close(in_);
    if (out_) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

 private:
  std::string line() {
    char buf[4096];
    if (!out_ || !std::fgets(buf, sizeof buf, out_)) return {};
    std::string l(buf);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return l;
  }
  static std::string request_words(const std::string& session, const std::string& rid, bool page, bool keep_history) {
    return session + " " + rid + " " + (page ? character::kDefaultCharacterId : "-") +
           (keep_history ? " history" : " none") + "\n";
  }
  Times ask(const std::string& what, const char* answer) {
    if (::write(in_, what.data(), what.size()) != static_cast<ssize_t>(what.size())) return {};
    const std::string l = line();
    if (l.rfind(answer, 0) != 0) {
      std::fprintf(stderr, "the node peer failed: %s\n", l.c_str());
      return {};
    }
    Times t;
    t.total = std::atof(l.c_str() + std::strlen(answer));
    if (const auto first = l.find(" first "); first != std::string::npos) t.first = std::atof(l.c_str() + first + 7);
    if (const auto at = l.find(" at "); at != std::string::npos)
      t.at = Clock::time_point(std::chrono::nanoseconds(std::atoll(l.c_str() + at + 4)));
    return t;
  }
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

// What a sync's path is, in a turn's list: a session file or folder by its name, anything else
// by its path under the home.
std::string sync_name(const fs::path& p, const fs::path& home, const fs::path& session) {
  if (p == session) return "sessions/<id>/ (folder)";
  if (p.parent_path() == session) return "sessions/<id>/" + p.filename().string();
  return p.lexically_relative(home).string();
}

// strace's lines "[pid N] fsync(12</path>) = 0 <0.000123>" of one run: per call and path
// (a temporary named as its target), how many and their total time.
struct SyncCalls {
  std::map<std::string, std::pair<int, double>> by_call;
  int total = 0;
};

SyncCalls read_strace(const fs::path& file, const fs::path& home) {
  SyncCalls out;
  std::map<std::string, std::string> unfinished;  // by the thread's id, the call it is in
  auto add_time = [&](const std::string& key, const std::string& line) {
    if (const auto lt = line.rfind('<'); lt != std::string::npos && line.back() == '>')
      out.by_call[key].second += std::atof(line.c_str() + lt + 1);
  };
  std::ifstream in(file);
  for (std::string l; std::getline(in, l);) {
    const std::string tid = l.substr(0, l.find(' '));
    if (l.find(" resumed>") != std::string::npos) {
      // "<... fsync resumed>) = 0 <0.000512>": the time of a call another thread's line cut.
      if (auto it = unfinished.find(tid); it != unfinished.end()) {
        add_time(it->second, l);
        unfinished.erase(it);
      }
      continue;
    }
    std::size_t at = std::string::npos;
    std::string call;
    for (const char* name : {"fdatasync(", "fsync(", "sync_file_range(", "syncfs(", "msync("}) {
      const auto p = l.find(name);
      if (p != std::string::npos && (p == 0 || l[p - 1] == ' ')) {
        at = p;
        call = std::string(name, std::strlen(name) - 1);
        break;
      }
    }
    if (at == std::string::npos) continue;
    std::string path = "?";
    if (const auto lt = l.find('<', at), gt = l.find('>', at); lt != std::string::npos && gt != std::string::npos && gt > lt)
      path = l.substr(lt + 1, gt - lt - 1);
    fs::path p(path);
    const std::string name = p.filename().string();
    // ".state.json.PID.NANOS.tmp" is state.json's temporary.
    if (name.size() > 5 && name[0] == '.' && name.ends_with(".tmp")) {
      std::string base = name.substr(1, name.size() - 5);
      for (int k = 0; k < 2; ++k)
        if (const auto dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
      p = p.parent_path() / (base + " (temporary)");
    }
    std::string shown = p.lexically_relative(home).string();
    if (shown.empty() || shown.starts_with("..")) shown = p.string();
    // Every session as one: the new-session case has a folder per turn.
    if (const auto at = shown.find("sessions/"); at != std::string::npos) {
      const auto from = at + 9, to = shown.find('/', from);
      shown.replace(from, to == std::string::npos ? std::string::npos : to - from, "<id>");
    }
    const std::string key = call + " " + shown;
    ++out.by_call[key].first;
    ++out.total;
    if (l.find("<unfinished ...>") != std::string::npos) unfinished[tid] = key;
    else add_time(key, l);
  }
  return out;
}

// The provider's side of a turn: when each request reached it (wall clock, as strace -ttt
// stamps calls), by the request's order.
struct Arrivals {
  std::mutex mu;
  std::vector<double> wall;
  std::vector<Clock::time_point> steady;  // the same moments on this process's clock
};

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// strace -ttt of a few turns: syncs by call and path, the syncs begun before the turn's model
// request reached the provider (and those of them made by the thread that sent the request, which
// it waited for), and the threads the serving process started.
struct TracedTurns {
  SyncCalls calls;
  int on_request_thread = 0;
  int request_threads = 0;  // turns whose request's thread was found
  int before_request = 0;
  int threads = 0;
};

TracedTurns read_traced_turns(const fs::path& file, const fs::path& home, const std::vector<std::pair<double, double>>& turns) {
  TracedTurns out;
  out.calls = read_strace(file, home);
  // Only this process is traced: a request to the stand-in is one of our turns'.
  const std::string to_provider = "\"POST /v1/chat/completions";
  std::vector<std::pair<long, double>> syncs, sends;  // thread, time
  std::ifstream in(file);
  for (std::string l; std::getline(in, l);) {
    // "PID  1700000000.123456 call(...": the stamp after the thread's id (padded).
    std::istringstream fields(l);
    long tid = 0;
    double at = 0;
    if (!(fields >> tid >> at)) continue;
    std::string rest;
    std::getline(fields >> std::ws, rest);
    if ((rest.rfind("clone(", 0) == 0 || rest.rfind("clone3(", 0) == 0) && rest.find("resumed") == std::string::npos) {
      ++out.threads;
      continue;
    }
    if (rest.find("resumed>") != std::string::npos) continue;
    if (rest.rfind("send", 0) == 0) {
      if (rest.find(to_provider) != std::string::npos) sends.emplace_back(tid, at);
      continue;
    }
    if (rest.find("sync") == std::string::npos) continue;
    syncs.emplace_back(tid, at);
    for (const auto& [sent, request] : turns)
      if (at >= sent && at < request) ++out.before_request;
  }
  // The thread of each turn's request: the first to send to the provider after the turn's send.
  for (const auto& [sent, request] : turns) {
    const auto first = std::find_if(sends.begin(), sends.end(), [&](const auto& s) { return s.second >= sent; });
    if (first == sends.end() || first->second >= request) continue;
    ++out.request_threads;
    for (const auto& [tid, at] : syncs)
      if (tid == first->first && at >= sent && at < first->second) ++out.on_request_thread;
  }
  return out;
}

struct TurnCase {
  const char* name;
  bool new_session;  // every turn on a session of its own, made by the turn
};

// What the turn's request carries: as the page sends it (the default role's id, and the session's
// earlier exchanges as history), or bare (neither).
struct TurnRequestShape {
  bool page = true;
};

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// One fdatasync of `bytes` appended to `file` (made when missing), timed from the write: what the
// reply's floor adds to the SDK's call, on the disk of the turn's log.
double timed_data_sync(const fs::path& file, const std::string& bytes) {
  const auto t0 = Clock::now();
  const core::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fdatasync(fd.get()) != 0)
    return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The last `n` lines of a file (each with its newline): the bytes a turn appended to its log.
std::string last_lines(const fs::path& file, int n) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
  std::string out;
  for (std::size_t i = lines.size() > static_cast<std::size_t>(n) ? lines.size() - n : 0; i < lines.size(); ++i) out += lines[i];
  return out;
}

// min / median / max of a[i] / b[i].
void report_pair_ratios(const char* what, const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (b[i] > 0) r.push_back(a[i] / b[i]);
  if (r.empty()) return;
  std::sort(r.begin(), r.end());
  std::printf("%s, per pair: min %.2f, median %.2f, max %.2f (%zu pairs)\n", what, r.front(), quantile(r, 0.5), r.back(),
              r.size());
}

int bench_turn_case(const TurnCase& which, int pairs, const TurnRequestShape& shape) {
  const fs::path home = fresh_home();
  // The home as a first start leaves it: persona and memory files, the default role and its folder.
  (void)app::ensure_default_persona_files();
  (void)character::create_default_role();
  (void)character::seed_default_role_folder();
  const std::vector<std::string> pieces{"好的，", "我来", "整理", "这些", "文件。"};
  std::string expected;
  for (const auto& p : pieces) expected += p;
  Arrivals arrivals;
  // Every request the stand-in gets, the SDK's and a summary's among them; the turns and the SDK's
  // calls run one after another, so a turn's share is what came while it ran.
  std::atomic<std::size_t> provider_requests{0};
  Provider provider([&](int c, const std::string& request, std::size_t) {
    ++provider_requests;
    // The SDK's requests carry no tools; only ours are stamped.
    if (request.find("\"tools\"") != std::string::npos) {
      std::lock_guard lock(arrivals.mu);
      arrivals.wall.push_back(wall_seconds());
      arrivals.steady.push_back(Clock::now());
    }
    // As a real provider streams: the first delta names the role.
    std::string body = kSseHead + data_line(core::Json::object(
                                      {{"choices", core::Json(core::JsonArray{core::Json::object(
                                                       {{"index", 0}, {"delta", core::Json::object({{"role", "assistant"}, {"content", ""}})}})})}}));
    for (const auto& p : pieces) body += text_delta(p);
    send_all(c, body + finish("stop"));
  });
  configure_provider(provider.url());
  ServedPage page;
  chat::register_commands(page.table);
  if (!page.start()) return 1;
  const int fd = page.fd.get();
  const std::uint16_t port = page.shell.port();
  bench::InvokeClient invoker(port, "bench-token");

  FrameTimes frames;
  std::thread reader([&] {
    std::string buf;
    char tmp[65536];
    for (;;) {
      const auto n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      const auto now = Clock::now();
      buf.append(tmp, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = buf.find("\n\n")) != std::string::npos) {
        const std::string frame = buf.substr(0, end);
        buf.erase(0, end + 2);
        const bool chunk = frame.find("event: chat-stream-chunk\n") != std::string::npos;
        const bool done = frame.find("event: chat-stream-done\n") != std::string::npos;
        if (!chunk && !done) continue;
        const auto at = frame.find("\"request_id\":\"");
        if (at == std::string::npos) continue;
        const auto from = at + 14;
        const std::string rid = frame.substr(from, frame.find('"', from) - from);
        std::lock_guard lock(frames.mu);
        if (chunk) frames.first_chunk.emplace(rid, now);
        (chunk ? frames.last_chunk : frames.done)[rid] = now;
        frames.changed.notify_all();
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the stream is attached

  auto session_of = [&](int n) { return which.new_session ? "bench-new-" + std::to_string(n) : std::string("bench-turn"); };
  // The durable syncs of each turn as the store writers make them, by the turn's number.
  std::mutex sync_mu;
  int sync_turn = -1;
  std::map<int, std::vector<std::string>> syncs;
  const zv_testing::ScopedInstall sync_watch(core::sync_env, core::install_sync_env, {.on_sync = [&](const fs::path& p) {
    std::lock_guard lock(sync_mu);
    if (sync_turn >= 0) syncs[sync_turn].push_back(sync_name(p, home, session::session_dir(session_of(sync_turn))));
  }});

  std::vector<double> ours, sdk, chunk_to_done, invoke_answer, ours_first, sdk_first, node, node_first;
  // Each round's floor of the reply: the SDK's call and one fdatasync of the bytes our turn logs,
  // in a file beside the sessions (a new one each round on new sessions, as their logs are).
  std::vector<double> data_sync, floor;
  std::vector<double> node_seen_here;  // node's turns: asked to chat-stream-done on this program's stream
  std::vector<double> node_last_to_done;  // and their last chunk to done there
  // Where node's turns spend what ours do not: the call to the provider's request (the same
  // request, each client's own), and node's first chunk after this program's event reader read it.
  std::vector<double> ours_to_provider, node_to_provider, node_read_lag;
  // The provider's requests in each counted turn of either client: one, as the SDK's call makes,
  // unless the turn's history was long enough to be summarised first.
  std::size_t counted_turns = 0, counted_requests = 0;
  auto count_requests = [&](std::size_t before) {
    ++counted_turns;
    counted_requests += provider_requests.load() - before;
  };
  // Either client's own cost: the same request from each to a peer that answers at once, to the
  // request's arrival there and to the answer read.
  std::vector<double> bare_node_sent, bare_node_answer, bare_ours_sent, bare_ours_answer;
  int floor_files = 0;
  // Each traced turn's send and its request's arrival at the provider (wall clock).
  std::vector<std::pair<double, double>> traced_turns;
  int turn_no = 0;
  // One turn as the page runs it: the POST to /invoke, the reply's end read from /events.
  // The page's history of this program's session (the existing case): its earlier exchanges.
  constexpr std::ptrdiff_t kHistoryKept = 30;
  core::JsonArray history;
  // The bytes the last turn appended to its log, which the floor's sync writes.
  std::string turn_bytes = "{}\n";
  // The request of turn `n` as the page sends it.
  auto turn_body = [&](int n, const std::string& rid) {
    core::Json req = core::Json::object({{"content", "继续整理文件"},
                                         {"mode", "agent"},
                                         {"attachments", core::Json::array()},
                                         {"session_id", session_of(n)},
                                         {"request_id", rid},
                                         {"history", shape.page ? core::Json(history) : core::Json::array()}});
    if (shape.page) req.set("character_id", character::kDefaultCharacterId);
    return core::Json::object({{"cmd", "chat_assistant_stream"}, {"args", core::Json::object({{"req", std::move(req)}})}}).dump();
  };
  // The last turn's answer to /invoke (head and body), which the answering peer answers with.
  std::string last_answer;
  auto our_turn = [&](bool counted, bool traced = false) -> bool {
    const int n = turn_no++;
    const std::string rid = "turn-" + std::to_string(n);
    const std::string body = turn_body(n, rid);
    std::size_t arrived_before;
    const std::size_t requests_before = provider_requests.load();
    {
      std::lock_guard lock(arrivals.mu);
      arrived_before = arrivals.wall.size();
    }
    {
      std::lock_guard lock(sync_mu);
      sync_turn = n;
    }
    const double sent_wall = wall_seconds();
    const auto t0 = Clock::now();
    std::string whole_answer;
    const std::string answer = post_invoke(invoker, body, &whole_answer);
    const auto t_answer = Clock::now();
    // The syncs a turn's end makes after done follow on the session's writer: counted with their
    // turn (after its figures were read), so the next turn of the session is not charged for them.
    auto stop_counting = [&] {
      session::await_session_writes(session_of(n));
      std::lock_guard lock(sync_mu);
      sync_turn = -1;
    };
    auto parsed = core::parse_json(answer);
    const core::Json* data = parsed ? parsed->find("data") : nullptr;
    const core::Json* reply = data && data->is_object() ? data->find("reply") : nullptr;
    if (!reply || !reply->is_string() || reply->as_string() != expected) {
      stop_counting();
      std::fprintf(stderr, "turn failed: %s\n", answer.c_str());
      return false;
    }
    if (traced) {
      std::lock_guard lock(arrivals.mu);
      if (arrivals.wall.size() > arrived_before) traced_turns.emplace_back(sent_wall, arrivals.wall[arrived_before]);
    }
    {
      std::unique_lock lock(frames.mu);
      // A bound for a broken run, not part of the figure.
      if (!frames.changed.wait_for(lock, std::chrono::seconds(5), [&] { return frames.done.contains(rid); })) {
        lock.unlock();
        stop_counting();
        std::fprintf(stderr, "no chat-stream-done frame for %s\n", rid.c_str());
        return false;
      }
      if (counted) {
        std::lock_guard arrived(arrivals.mu);
        if (arrivals.steady.size() > arrived_before) ours_to_provider.push_back(ms_between(t0, arrivals.steady[arrived_before]));
        count_requests(requests_before);
        ours.push_back(std::chrono::duration<double, std::milli>(frames.done[rid] - t0).count());
        ours_first.push_back(std::chrono::duration<double, std::milli>(frames.first_chunk[rid] - t0).count());
        invoke_answer.push_back(std::chrono::duration<double, std::milli>(t_answer - t0).count());
        chunk_to_done.push_back(std::chrono::duration<double, std::milli>(frames.done[rid] - frames.last_chunk[rid]).count());
      }
    }
    stop_counting();
    last_answer = whole_answer;
    turn_bytes = last_lines(session::messages_path(session_of(n)), 2);
    if (!which.new_session) {
      history.push_back(core::Json::object({{"role", "user"}, {"content", "继续整理文件"}}));
      history.push_back(core::Json::object({{"role", "assistant"}, {"content", expected}}));
      // The history stays under the length past which a turn has it summarised by the model first
      // (a second request the SDK's call does not make): the last exchanges only.
      if (history.size() > kHistoryKept) history.erase(history.begin(), history.end() - kHistoryKept);
    }
    return true;
  };

  SdkPeer peer;
  bool ok = peer.start(provider.url(), expected, port);
  if (!ok) std::fprintf(stderr, "the SDK peer did not start\n");
  int node_turns = 0;
  // One of our turns driven by the node client (its sessions apart from this program's).
  auto node_turn = [&](bool counted) {
    const int n = node_turns++;
    const std::string sid = which.new_session ? "bench-node-" + std::to_string(n) : std::string("bench-node");
    const std::string rid = "node-" + std::to_string(n);
    const auto asked = Clock::now();
    std::size_t arrived_before;
    const std::size_t requests_before = provider_requests.load();
    {
      std::lock_guard lock(arrivals.mu);
      arrived_before = arrivals.steady.size();
    }
    const auto t = peer.ours(sid, rid, shape.page, !which.new_session);
    session::await_session_writes(sid);  // its end's syncs stay out of the next turn's count
    if (t.total < 0) return false;
    if (counted) {
      node.push_back(t.total);
      node_first.push_back(t.first);
      {
        std::scoped_lock lock(arrivals.mu, frames.mu);
        if (arrivals.steady.size() > arrived_before) node_to_provider.push_back(ms_between(t.at, arrivals.steady[arrived_before]));
        count_requests(requests_before);
        if (const auto here = frames.first_chunk.find(rid); here != frames.first_chunk.end())
          node_read_lag.push_back(t.first - ms_between(t.at, here->second));
      }
      // The same turn's end as this program's event reader saw it, from the moment node was asked
      // (its line on node's input): what of node's figure is the server's and what node's own.
      std::lock_guard lock(frames.mu);
      if (const auto done = frames.done.find(rid); done != frames.done.end()) {
        node_seen_here.push_back(std::chrono::duration<double, std::milli>(done->second - asked).count());
        node_last_to_done.push_back(std::chrono::duration<double, std::milli>(done->second - frames.last_chunk[rid]).count());
      }
    }
    return true;
  };
  for (int w = 0; w < 3 && ok; ++w) ok = our_turn(false) && node_turn(false);
  const int warm_turns = turn_no;
  AnsweringPeer answering(last_answer);
  bench::InvokeClient answering_client(answering.port(), "bench-token");
  int bare_calls = 0;
  // The next turn's request from each client to the answering peer, `node_first` in turn.
  auto bare_pair = [&](bool node_first) {
    const int n = bare_calls++;
    auto node_side = [&] {
      const std::size_t before = answering.arrivals().size();
      const auto t = peer.to_peer(answering.port(), which.new_session ? "bench-node-bare" : "bench-node",
                                  "bare-node-" + std::to_string(n), shape.page, !which.new_session);
      const auto arrived = answering.arrivals();
      if (t.total < 0 || arrived.size() <= before) return false;
      bare_node_answer.push_back(t.total);
      bare_node_sent.push_back(ms_between(t.at, arrived[before]));
      return true;
    };
    auto ours_side = [&] {
      const std::string body = turn_body(turn_no, "bare-ours-" + std::to_string(n));
      const std::size_t before = answering.arrivals().size();
      const auto t0 = Clock::now();
      const std::string answer = post_invoke(answering_client, body);
      const auto t1 = Clock::now();
      const auto arrived = answering.arrivals();
      if (answer.empty() || arrived.size() <= before) return false;
      bare_ours_answer.push_back(ms_between(t0, t1));
      bare_ours_sent.push_back(ms_between(t0, arrived[before]));
      return true;
    };
    return node_first ? node_side() && ours_side() : ours_side() && node_side();
  };
  for (int w = 0; w < 3 && ok; ++w) ok = bare_pair(w % 2 == 0);
  for (auto* warm : {&bare_node_sent, &bare_node_answer, &bare_ours_sent, &bare_ours_answer}) warm->clear();
  // Alternating rounds: the SDK, our turn from here and from node, in turn first.
  for (int i = 0; i < pairs && ok; ++i) {
    auto sdk_once = [&] {
      const auto t = peer.once();
      if (t.total < 0) return false;
      const fs::path file = session::sessions_dir() /
                            (which.new_session ? "floor-" + std::to_string(floor_files++) + ".jsonl" : "floor.jsonl");
      const double synced = timed_data_sync(file, turn_bytes);
      if (synced < 0) return false;
      sdk.push_back(t.total);
      sdk_first.push_back(t.first);
      data_sync.push_back(synced);
      floor.push_back(t.total + synced);
      return true;
    };
    if (i % 3 == 0) ok = our_turn(true) && sdk_once() && node_turn(true);
    else if (i % 3 == 1) ok = sdk_once() && node_turn(true) && our_turn(true);
    else ok = node_turn(true) && our_turn(true) && sdk_once();
    ok = ok && bare_pair(i % 2 == 0);
  }

  // Every sync of the serving process (SQLite's too) and every thread it starts, seen by strace
  // over a few more turns.
  constexpr int kTracedTurns = 10;
  const fs::path trace = home / "strace.txt";
  TracedTurns traced;
  bool traced_ok = false;
  if (ok) {
    const std::string self = std::to_string(::getpid());
    const pid_t tracer = ::fork();
    if (tracer == 0) {
      ::execlp("strace", "strace", "-f", "-qq", "-ttt", "-y", "-T", "-e",
               "trace=fsync,fdatasync,sync_file_range,syncfs,msync,clone,clone3,sendto,sendmsg", "-o", trace.c_str(), "-p", self.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Attached once every thread of this process has its tracer.
    for (int waited = 0; waited < 500; ++waited) {
      bool all = true;
      for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        std::ifstream st(t.path() / "status");
        std::string l;
        while (std::getline(st, l))
          if (l.rfind("TracerPid:", 0) == 0) all = all && std::atoi(l.c_str() + 10) != 0;
      }
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int r = 0; r < kTracedTurns && ok; ++r) ok = our_turn(false, true);
    ::kill(tracer, SIGINT);
    int status = 0;
    ::waitpid(tracer, &status, 0);
    traced = read_traced_turns(trace, home, traced_turns);
    traced_ok = traced.calls.total > 0;
  }
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  page.stop();
  if (!ok) return 1;

  const double load = [] {
    double l = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
      if (std::fscanf(f, "%lf", &l) != 1) l = -1;
      std::fclose(f);
    }
    return l;
  }();
  std::printf("== %s, %s: %d alternating rounds (load average %.2f at the end)\n", which.name,
              shape.page ? "the page's request (default role, history)" : "bare request", pairs, load);
  report("agent turn over /invoke, send to the first chat-stream-chunk on /events", ours_first);
  report("agent turn over /invoke, send to chat-stream-done on /events", ours);
  report("the same from node (fetch), send to the first chat-stream-chunk", node_first);
  report("the same from node (fetch), send to chat-stream-done", node);
  report("node's turns, node asked to chat-stream-done on this program's event stream", node_seen_here);
  report("node's turns, last chat-stream-chunk to chat-stream-done on this program's event stream", node_last_to_done);
  report("openai SDK stream of the same stand-in, call to the first content delta", sdk_first);
  report("openai SDK stream of the same stand-in, call to final completion", sdk);
  report("fdatasync of the bytes a turn logs, on the same disk", data_sync);
  report("the reply's floor: the SDK's call plus that fdatasync", floor);
  report("agent turn, send to the /invoke answer", invoke_answer);
  report("this program's turns, send to the provider's request", ours_to_provider);
  std::printf("the provider's requests per turn, either client: %.2f (%zu turns)\n",
              counted_turns ? static_cast<double>(counted_requests) / static_cast<double>(counted_turns) : 0.0,
              counted_turns);
  report("node's turns, node's call to the provider's request", node_to_provider);
  report("node's turns, this program's event reader's first chunk to node's", node_read_lag);
  report("node's fetch of the same request to a peer answering at once, call to its arrival", bare_node_sent);
  report("node's fetch of the same request to a peer answering at once, call to the answer read", bare_node_answer);
  report("this program's client, the same to the same peer, send to its arrival", bare_ours_sent);
  report("this program's client, the same to the same peer, send to the answer read", bare_ours_answer);
  report("last chat-stream-chunk frame to chat-stream-done frame", chunk_to_done);
  auto ratios = [&](const char* who, const std::vector<double>& first, const std::vector<double>& reply) {
    std::printf("%s / SDK: first chunk median %.2f; reply median %.2f, p99 %.2f\n", who,
                quantile(first, 0.5) / quantile(sdk_first, 0.5), quantile(reply, 0.5) / quantile(sdk, 0.5),
                quantile(reply, 0.99) / quantile(sdk, 0.99));
  };
  ratios("ours (this program's client)", ours_first, ours);
  ratios("ours (node client)", node_first, node);
  // What node's client costs beyond ours on its own, without this program: its fetch's send to the
  // answering peer beyond our client's, and its read of the event stream after ours.
  if (!bare_node_sent.empty() && !bare_ours_sent.empty() && !node_read_lag.empty()) {
    const double send = quantile(bare_node_sent, 0.5) - quantile(bare_ours_sent, 0.5);
    const double read = quantile(node_read_lag, 0.5);
    std::printf("node's own share of its first chunk (medians): its send beyond ours to the answering peer %.3f ms + its "
                "event read after ours %.3f ms = %.3f ms, of the %.3f ms by which its first chunk follows ours; its first "
                "chunk less that share / SDK %.2f\n",
                send, read, send + read, quantile(node_first, 0.5) - quantile(ours_first, 0.5),
                (quantile(node_first, 0.5) - send - read) / quantile(sdk_first, 0.5));
  }
  auto against_floor = [&](const char* who, const std::vector<double>& reply) {
    std::printf("%s / floor (SDK + fdatasync): reply median %.2f, p99 %.2f\n", who,
                quantile(reply, 0.5) / quantile(floor, 0.5), quantile(reply, 0.99) / quantile(floor, 0.99));
  };
  against_floor("ours (this program's client)", ours);
  against_floor("ours (node client)", node);
  report_pair_ratios("first chunk / SDK's first delta (this program's client)", ours_first, sdk_first);
  report_pair_ratios("first chunk / SDK's first delta (node client)", node_first, sdk_first);
  report_pair_ratios("reply / SDK's final completion (this program's client)", ours, sdk);
  report_pair_ratios("reply / SDK's final completion (node client)", node, sdk);
  report_pair_ratios("reply / floor (this program's client)", ours, floor);
  report_pair_ratios("reply / floor (node client)", node, floor);

  // The store writers' syncs: the same list every turn, or each list that came up. The files
  // synced before one folder sync are synced side by side, in any order: sorted here.
  std::map<std::vector<std::string>, int> lists;
  for (auto [turn, list] : syncs) {
    if (turn < warm_turns || turn >= warm_turns + pairs) continue;
    auto from = list.begin();
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (!it->ends_with("(folder)")) continue;
      std::sort(from, it);
      from = it + 1;
    }
    std::sort(from, list.end());
    ++lists[list];
  }
  for (const auto& [list, count] : lists) {
    std::printf("store syncs per turn: %zu in %d of %d turns:", list.size(), count, pairs);
    for (const auto& name : list) std::printf(" %s%s", name.c_str(), name.ends_with("(folder)") ? " |" : ",");
    std::printf("\n");
  }
  if (traced_ok) {
    const auto per_turn = [](int n) { return static_cast<double>(n) / kTracedTurns; };
    std::printf("strace of the serving process over %d turns: %.1f syncs per turn, %.1f of them begun before the turn's "
                "model request reached the provider (beside it: %.1f by the thread that sent the request, before "
                "sending it, in the %d turns whose request was seen sent); %.1f threads started per turn\n",
                kTracedTurns, per_turn(traced.calls.total), per_turn(traced.before_request),
                traced.request_threads ? static_cast<double>(traced.on_request_thread) / traced.request_threads : -1.0,
                traced.request_threads, per_turn(traced.threads));
    for (const auto& [call, v] : traced.calls.by_call)
      std::printf("  %5.1f per turn, mean %.3f ms: %s\n", per_turn(v.first), v.second * 1000 / v.first, call.c_str());
  } else {
    std::printf("strace could not count the serving process's syncs\n");
  }
  return 0;
}

// Both cases, or the one named; each in a process of its own (its own home, page and caches).
int bench_turn(int pairs, const std::string& only, const TurnRequestShape& shape) {
  const TurnCase cases[] = {{"existing session", false}, {"new session", true}};
  int rc = 0;
  for (const auto& c : cases) {
    if (!only.empty() && std::string_view(c.name).rfind(only, 0) != 0) continue;
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
      const int got = bench_turn_case(c, pairs, shape);
      std::fflush(stdout);
      ::_exit(got);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
  }
  return rc;
}

// ---- the serving program's memory over many turns ------------------------------------------------

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t c; in >> c;) out.push_back(c);
  }
  return out;
}

// VmRSS, RssAnon and RssFile of /proc/PID/status, in KiB, and its threads.
struct Resident {
  long total = -1, anon = -1, file = -1, threads = -1;
};
Resident resident_kib_of(pid_t pid) {
  Resident r;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("VmRSS:", 0) == 0) r.total = std::atol(l.c_str() + 6);
    if (l.rfind("RssAnon:", 0) == 0) r.anon = std::atol(l.c_str() + 8);
    if (l.rfind("RssFile:", 0) == 0) r.file = std::atol(l.c_str() + 8);
    if (l.rfind("Threads:", 0) == 0) r.threads = std::atol(l.c_str() + 8);
  }
  return r;
}

int bench_serve_memory_case(const std::string& zelvik, int turns, bool new_sessions, const std::vector<std::string>& under) {
  const fs::path home = fresh_home();
  const std::vector<std::string> pieces{"好的，", "我来", "整理", "这些", "文件。"};
  std::string expected;
  for (const auto& p : pieces) expected += p;
  Provider provider([&](int c, const std::string&, std::size_t) {
    std::string body = kSseHead;
    for (const auto& p : pieces) body += text_delta(p);
    send_all(c, body + finish("stop"));
  });
  configure_provider(provider.url());

  std::vector<std::string> argv = under;
  for (const char* a : {"--serve", "--port", "0"}) argv.push_back(a);
  argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(under.size()), zelvik);
  bench::StartedProgram program = bench::start_until_first_line(argv, home);
  // A tool in front may print lines of its own first.
  for (char c; program.line.rfind("http://", 0) != 0;) {
    program.line.clear();
    while (::read(program.out, &c, 1) == 1 && c != '\n') program.line.push_back(c);
    if (program.line.empty()) break;
  }
  int port = 0;
  char token[129] = {};
  std::sscanf(program.line.c_str(), "http://127.0.0.1:%d/#token=%128s", &port, token);
  if (!port || !*token) {
    std::fprintf(stderr, "the program did not start: %s\n", program.line.c_str());
    bench::stop_program(program);
    return 1;
  }
  // The page's event stream, read and dropped.
  const int events = zv_testing::connect_to_loopback(port);
  send_all(events, std::string("GET /events?token=") + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  std::thread drain([events] {
    char tmp[65536];
    while (::recv(events, tmp, sizeof tmp, 0) > 0) {
    }
  });

  bench::InvokeClient client(static_cast<std::uint16_t>(port), token);
  auto invoke = [&](const std::string& body) { return client.post(body); };
  const bool measured = under.empty();
  std::vector<std::pair<int, Resident>> samples;
  bool ok = true;
  for (int n = 0; n < turns && ok; ++n) {
    const std::string sid = new_sessions ? "mem-" + std::to_string(n) : std::string("mem-one");
    const std::string body =
        core::Json::object({{"cmd", "chat_assistant_stream"},
                            {"args", core::Json::object({{"req", core::Json::object({{"content", "继续整理文件"},
                                                                                     {"mode", "agent"},
                                                                                     {"attachments", core::Json::array()},
                                                                                     {"session_id", sid},
                                                                                     {"request_id", "mem-r" + std::to_string(n)},
                                                                                     {"history", core::Json::array()}})}})}})
            .dump();
    const std::string answer = invoke(body);
    if (answer.find(expected) == std::string::npos) {
      std::fprintf(stderr, "turn %d failed: %s\n", n, answer.c_str());
      ok = false;
    }
    if (measured && (n + 1) % 50 == 0) samples.emplace_back(n + 1, resident_kib_of(program.pid));
  }
  ::shutdown(events, SHUT_RDWR);
  drain.join();
  ::close(events);
  if (under.empty()) {
    bench::stop_program(program);
  } else {
    // The tool runs the program as its child: that child is killed (once the tool has caught up
    // with it), so what it held after the last turn is what the tool's record ends with, and the
    // tool is left to write out what it saw.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const fs::path program_file = fs::weakly_canonical(zelvik);
    for (pid_t child : children_of(program.pid)) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == program_file) ::kill(child, SIGKILL);
    }
    ::waitpid(program.pid, nullptr, 0);
    ::close(program.out);
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  if (!ok) return 1;
  std::printf("== %d turns, %s\n", turns, new_sessions ? "each on a new session" : "on one session");
  if (!measured) {
    std::printf("run under %s: no memory figure\n", under.front().c_str());
    return 0;
  }
  std::printf("resident KiB (anonymous + file; threads) after each 50 turns:");
  for (const auto& [n, kib] : samples) std::printf(" %d:%ld (%ld+%ld; %ld)", n, kib.total, kib.anon, kib.file, kib.threads);
  std::printf("\n");
  if (samples.size() >= 2) {
    const Resident& a = samples.front().second;
    const Resident& b = samples.back().second;
    const int over = samples.back().first - samples.front().first;
    std::printf("grown after the first %d turns: %ld KiB over %d turns (%.2f KiB a turn; anonymous %ld, file %ld)\n",
                samples.front().first, b.total - a.total, over, static_cast<double>(b.total - a.total) / over,
                b.anon - a.anon, b.file - a.file);
  }
  return 0;
}

int bench_serve_memory(const std::string& zelvik, int turns, const std::string& only, const std::vector<std::string>& under) {
  int rc = 0;
  for (bool new_sessions : {true, false}) {
    if (!only.empty() && (only == "new") != new_sessions) continue;
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
      const int got = bench_serve_memory_case(zelvik, turns, new_sessions, under);
      std::fflush(stdout);
      ::_exit(got);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "events";
  if (mode == "serve-memory" && argc > 2) {
    std::vector<std::string> rest(argv + 3, argv + argc), under;
    int turns = 500;
    std::string only;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == "--under") {
        while (++i < rest.size() && rest[i] != "--") under.push_back(rest[i]);
      } else if (rest[i] == "new" || rest[i] == "one") {
        only = rest[i];
      } else {
        turns = std::atoi(rest[i].c_str());
      }
    }
    return bench_serve_memory(argv[2], turns > 0 ? turns : 500, only, under);
  }
  const int n = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "events") return bench_events(n > 0 ? n : 500);
  if (mode == "setup") return bench_setup(n > 0 ? n : 50);
  if (mode == "memory") return bench_memory(n > 0 ? n : 200);
  if (mode == "tools") return bench_tools(20, n > 0 ? n : 20);
  if (mode == "turn") {
    std::string only;
    TurnRequestShape shape;
    for (int i = 3; i < argc; ++i) {
      if (std::string_view(argv[i]) == "--bare") shape.page = false;
      else only = argv[i];
    }
    return bench_turn(n > 0 ? n : 60, only, shape);
  }
  std::fprintf(stderr,
               "usage: bench_chat_turn events|setup|memory|turn [n] [existing|new] [--bare]\n"
               "       bench_chat_turn serve-memory ZELVIK [turns] [new|one] [--under TOOL ARGS... --]\n");
  return 2;
}
