#pragma once
// Shared by the relay's tests: a temporary home with the relay's registry emptied, the test
// connector installed, and helpers to build messages and read the relay log.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "chat/test_support.hpp"
#include "core/paths.hpp"
#include "relay/batch.hpp"
#include "relay/binding_store.hpp"
#include "relay/conversation_store.hpp"
#include "relay/env_test_support.hpp"
#include "relay/log.hpp"
#include "relay/registry.hpp"
#include "relay/remote_chat_store.hpp"
#include "relay/run.hpp"
#include "relay/connector_test_support.hpp"
#include "relay/text.hpp"
#include "settings/credentials.hpp"
#include "testing/require_tool.hpp"
#include "testing/small_disk.hpp"

namespace relay::testing {

namespace fs = std::filesystem;

using chat::testing::slurp;
using chat::testing::spit;

inline RemoteIncomingMessage msg(std::string id, std::string chat, std::string text, std::string sender = "u-1") {
  RemoteIncomingMessage m;
  m.message_id = std::move(id);
  m.event_id = "ev-" + m.message_id;
  m.chat_id = std::move(chat);
  m.text = std::move(text);
  m.sender_id = std::move(sender);
  return m;
}

// One delivery taken in and answered, as the link's thread and then the worker's would (whole,
// unless the token is cancelled).
inline void take_in_and_answer(WorkerState& w, std::vector<RemoteIncomingMessage> messages,
                               const core::CancelToken& cancel = core::CancelToken{}) {
  std::vector<Intaken> admitted;
  if (take_in(w, std::move(messages), admitted)) answer_intake(w, std::move(admitted), cancel);
}

// A role's binding stored as it is, over any it had.
inline core::Status upsert_remote_binding(const RemoteCharacterBinding& binding) {
  return update_remote_bindings([&](BindingMap& map) -> core::Status {
    map[binding.character_id] = binding;
    return {};
  });
}

// The platform-wide relays' configuration stored as it is.
inline core::Status save_remote_chat_config(const RemoteChatStore& store) {
  return update_remote_chat_config([&](RemoteChatStore& kept) -> core::Status {
    kept = store;
    return {};
  });
}

inline std::vector<std::string> statuses() {
  std::vector<std::string> out;
  auto items = read_relay_log_file();
  if (items)
    for (const auto& i : *items) out.push_back(i.status);
  return out;
}

inline bool has_status(const std::string& s) {
  const auto all = statuses();
  return std::find(all.begin(), all.end(), s) != all.end();
}

class RelayTest : public chat::testing::TempHome {
 protected:
  void SetUp() override {
    chat::testing::TempHome::SetUp();
    stop_all_relays_and_clear();
    connector_ = install_test_connector();
  }
  void TearDown() override {
    stop_all_relays_and_clear();
    chat::testing::TempHome::TearDown();
  }

  fs::path settings() const { return data() / "settings"; }

  // The settings folder (the relay's stores and journals) on a small disk of the test's own, kept
  // until the test's end (its relays stopped first); null where no such disk can be made here, the
  // test then skipped (failed under CI=true), and the caller returns at once:
  //   zv_testing::SmallDisk* const disk = settings_on_small_disk();
  //   if (!disk) return;
  zv_testing::SmallDisk* settings_on_small_disk() {
    put_settings_on_small_disk();
    return small_disk_.get();
  }

  // A run context of the test connector with u-1 allowed.
  RelayRunContext context(std::string key = "r1", Platform platform = Platform::Feishu, std::string mode = "chat") {
    RelayRunContext c;
    c.registry_key = std::move(key);
    c.platform = platform;
    c.relay_mode = std::move(mode);
    c.character_id = c.registry_key == kLegacyKey ? std::nullopt : std::optional(c.registry_key);
    c.senders.allowed_senders = {"u-1"};
    c.started_at = core::clock().now() - std::chrono::seconds(1);
    return c;
  }

  void bind(const std::string& role, Platform platform = Platform::Feishu, bool remote_agent = false) {
    RemoteCharacterBinding b;
    b.character_id = role;
    b.platform = key_of(platform);
    b.relay_mode = "agent";
    if (row_of(platform).login == BotLogin::QrCode) b.encrypted_bot_token = *settings::encrypt_secret_v2("tok");
    else {
      b.app_id = "app-1";
      b.encrypted_app_secret = *settings::encrypt_secret_v2("secret-1");
    }
    b.allowed_senders = {"u-1"};
    if (remote_agent) b.remote_agent = true;
    ASSERT_TRUE(upsert_remote_binding(b));
  }

  // A fixed clock moved past each relay wait as the wait begins, so starts and batching pauses
  // take no real time. A start's polls move it only once every running relay reported its
  // connection. `hold` returning true keeps a wait for the test to end by moving the clock.
  // The observer holds until the test's end (after the relays it drives are stopped).
  std::shared_ptr<core::FixedClock> drive_clock(std::function<bool(std::chrono::milliseconds)> hold = nullptr) {
    auto clock = fix_clock();
    driven_waits_.emplace(use_wait_observer([clock, hold](std::chrono::milliseconds d) {
      if (hold && hold(d)) return;
      if (d == std::chrono::milliseconds(200)) {
        for (;;) {
          bool all_up = true;
          with_registry([&](std::map<std::string, RelayEntry>& m) {
            for (const auto& [k, e] : m) all_up = all_up && (!e.running || e.connected);
          });
          if (all_up) break;
          std::this_thread::yield();
        }
      }
      clock->advance(d);
    }));
    return clock;
  }

  std::shared_ptr<TestConnector> connector_;
  std::optional<RelayEnvScope> driven_waits_;

 private:
  void put_settings_on_small_disk() {
    if (auto why = zv_testing::SmallDisk::why_not()) {
      if (zv_testing::running_in_ci()) FAIL() << *why << " under CI=true";
      GTEST_SKIP() << *why;
    }
    small_disk_ = std::make_unique<zv_testing::SmallDisk>();
    fs::remove_all(settings());
    fs::create_directories(settings().parent_path());
    fs::create_directories(small_disk_->root() / "settings");
    fs::create_directory_symlink(small_disk_->root() / "settings", settings());
  }

  std::unique_ptr<zv_testing::SmallDisk> small_disk_;
};

// A turn that answers `reply` (or "回:" and the text) and keeps every request it got.
struct RecordingTurn {
  std::mutex mu;
  std::vector<chat::ChatAssistantRequest> requests;
  std::string session_id = "sess-1";
  std::function<void(const chat::ChatAssistantRequest&)> during;  // runs inside the turn
  std::optional<RelayEnvScope> installed;                         // the turn is the relay's while this lives
  void install() {
    installed.emplace(use_relay_turn([this](const chat::ChatAssistantRequest& r, const chat::StreamTurnOptions&) {
      {
        std::lock_guard lock(mu);
        requests.push_back(r);
      }
      if (during) during(r);
      return answered_turn("回:" + r.content, session_id);
    }));
  }
  std::vector<chat::ChatAssistantRequest> taken() {
    std::lock_guard lock(mu);
    return requests;
  }
};

}  // namespace relay::testing
