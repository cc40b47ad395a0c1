#include "app/startup.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/persona.hpp"
#include "app/test_commands.hpp"
#include "app/updates.hpp"
#include "agent/commands.hpp"
#include "sandbox/sandbox.hpp"
#include "character/commands.hpp"
#include "character/memory_files.hpp"
#include "character/store.hpp"
#include "chat/env.hpp"
#include "chat/commands.hpp"
#include "chat/running_turns.hpp"
#include "character/startup.hpp"
#include "skills/commands.hpp"
#include "core/background.hpp"
#include "core/clock.hpp"
#include "core/executor.hpp"
#include "core/instance.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/sqlite.hpp"
#include "core/store_writes.hpp"
#include "core/process.hpp"
#include "debug_trace/commands.hpp"
#include "desktop_commands/commands.hpp"
#include "file_manager/commands.hpp"
#include "llm/commands.hpp"
#include "memory/commands.hpp"
#include "memory/maintenance.hpp"
#include "memory/store.hpp"
#include "purrnest/commands.hpp"
#include "purrnest_store/db.hpp"
#include "ocr/commands.hpp"
#include "ocr/ocr.hpp"
#include "scheduler/commands.hpp"
#include "scheduler/threads.hpp"
#include "connectors/register.hpp"
#include "relay/commands.hpp"
#include "relay/env.hpp"
#include "relay/service.hpp"
#include "logging/logging.hpp"
#include "settings/commands.hpp"
#include "settings/credentials.hpp"
#include "session/commands.hpp"
#include "speech/commands.hpp"
#include "session/session.hpp"
#include "stat/app_events.hpp"
#include "stat/commands.hpp"
#include "stat/startup.hpp"
#include "zvknb/commands.hpp"

namespace app {

namespace {

constexpr const char* kTarget = "zelvik_work_lib::app";

void report_early(const char* prefix, const core::Error& e) {
  std::fprintf(stderr, "%s%s\n", prefix, e.message.c_str());
}

struct ContextJob {
  const EmbeddedAssetTable* assets;
  std::unique_ptr<AppContext> result;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->result = std::make_unique<AppContext>(build_app_context(*job->assets));
  return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack, as the main thread's
// default stack is kept small.
std::unique_ptr<AppContext> build_context_on_own_thread(const EmbeddedAssetTable& assets) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  ContextJob job{&assets, nullptr};
  pthread_t thread;
  int err = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(err));
    std::exit(101);
  }
  pthread_setname_np(thread, "zv-context");
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "failed to create the generated application context\n");
    std::exit(101);
  }
  return std::move(job.result);
}

// The work under way at exit: a sync command, then the pools, each taking no new job and joined
// once what it holds is done. A job may still wait for a model; one still running at the bound
// is left to end with the process (a memory pass keeps its marker for the next start, a
// scheduled run is marked stale by a later cron pass).
constexpr std::chrono::seconds kExitWorkLimit{3};

void stop_work_at_exit() {
  const auto until = core::clock().steady() + kExitWorkLimit;
  bool done = core::command_thread().stop(kExitWorkLimit);
  // A pool whose jobs post into another is stopped before it: commands' tasks, scheduled runs and
  // memory passes hand tool bodies and store writes on.
  const auto left = std::max<std::chrono::nanoseconds>(until - core::clock().steady(), std::chrono::nanoseconds(0));
  done = core::stop_pools({&core::task_pool(), &scheduler::scheduler_run_pool(), &memory::maintenance_pool(),
                           &chat::tool_pool(), &core::store_pool()},
                          left) &&
         done;
  if (!done) core::log::warn(kTarget, "退出时仍有任务未完成，随进程结束");
}

// Lines still running in a sandbox end with this start of the program (its exit or a restart in
// place), so does the one made ready for a next line (and none is made again), and no
// bubblewrap is left unreaped: after an exec nothing would reap it.
void end_sandboxes_for_good() {
  sandbox::stop_making_ready_sandboxes();
  sandbox::end_all_sandboxes();
  if (sandbox::wait_for_ended_sandboxes(std::chrono::seconds(2))) sandbox::remove_shared_cgroup();
}

}  // namespace

void register_commands(core::CommandTable& table) {
  // Each subsystem adds its commands here as it is built, one line each.
  character::register_commands(table);
  skills::register_commands(table);
  zv_stat::register_commands(table);
  debug_trace::register_commands(table);
  desktop_commands::register_commands(table);
  // Sessions, notebooks and files; the role store names default sessions and rebuilds memory.
  session::set_character_title_lookup([](std::string_view id) -> std::optional<std::string> {
    auto c = character::find_character_by_id(id);
    return c ? std::optional<std::string>(c->avatar_emoji + " " + c->name) : std::nullopt;
  });
  session::set_character_exists_check([](std::string_view id) {
    auto c = character::find_character_by_id(id);
    return c.has_value() && !c->deleted_at;
  });
  session::set_persona_rebuilder([] { return ensure_default_persona_files(); });
  session::set_character_memory_rebuilder([](std::string_view id) { (void)character::ensure_character_memory_files(id); });
  session::set_memory_data_cleared_hook([] {
    memory::forget_pending_maintenance();
    character::clear_text_cache();
  });
  file_manager::register_commands(table);
  session::register_commands(table);
  zvknb::register_commands(table);
  settings::register_commands(table);
  llm::register_commands(table);
  ocr::register_commands(table);
  agent::register_commands(table);
  memory::register_commands(table);
  chat::register_commands(table);
  scheduler::register_commands(table);
  purrnest::register_commands(table);
  relay::register_commands(table);
  session::set_relay_stop_hook([] { relay::stop_all_relays(); });
  // A page opening a session while its turn runs is shown the turn as it stands.
  session::set_running_turn_lookup([](std::string_view id) { return chat::running_turn_of_session(id); });
  // A session's running lines end with it, and its package caches go.
  session::set_session_end_hook([](const std::optional<std::string>& id) {
    if (id) {
      // A deleted session's running turn is cancelled and its end waited for before the folder goes.
      if (!chat::end_session_turns(*id))
        core::log::warn(kTarget, "删除会话时仍有回合未结束", {{"session_id", core::Json(*id)}});
      if (!sandbox::end_session_sandboxes(*id))
        core::log::warn(kTarget, "删除会话时仍有沙箱未结束", {{"session_id", core::Json(*id)}});
      sandbox::remove_session_caches(*id);
    } else {
      // Every running turn first, as for a deleted session: a turn still running when the sessions
      // folder went wrote its end into the folder being removed (the removal failed, or a cleared
      // session came back with that end).
      if (!chat::end_all_turns()) core::log::warn(kTarget, "清空会话时仍有回合未结束");
      if (!sandbox::end_all_sandboxes()) core::log::warn(kTarget, "清空会话时仍有沙箱未结束");
      sandbox::remove_all_session_caches();
    }
  });
  core::set_before_restart([] {
    end_sandboxes_for_good();
    // What the last turns left to sync goes down before the program is replaced.
    core::await_all_store_writes();
  });
  connectors::register_connectors();
  // The environments the modules run in, built once: the built-in OCR for a turn's images and a
  // relayed message's.
  chat::ChatEnv chat_env;
  chat_env.ocr = [](const std::filesystem::path& p) { return ocr::ocr_image_file(p); };
  chat::install_chat_env(std::move(chat_env));
  relay::RelayEnv relay_env;
  relay_env.ocr = [](const std::string& bytes) { return ocr::ocr_image_bytes(bytes); };
  relay::install_relay_env(std::move(relay_env));
  speech::register_commands(table);
  register_update_commands(table);
}

int run(Shell& shell) {
  // A test run's clock holds from the first moment, so that every date the program reads is its day.
  if (test_commands_enabled()) {
    if (auto r = install_test_clock(); !r) {
      std::fprintf(stderr, "%s\n", r.error().message.c_str());
      return 1;
    }
  }
  // One instance: a second desktop launch hands over to the first, and no second process ever
  // shares the stores.
  auto primary = shell.claim_instance();
  if (!primary) {
    std::fprintf(stderr, "%s\n", primary.error().message.c_str());
    return 1;
  }
  if (!*primary) return 0;
  auto lock = core::lock_data_dir(core::data_dir());
  if (!lock) {
    std::fprintf(stderr, "%s\n", lock.error().message.c_str());
    return 1;
  }

  // A master key that was given but is no key would fail only at the first secret saved or read.
  if (auto key = settings::check_master_key_at_start(); !key) {
    std::fprintf(stderr, "%s\n", key.error().message.c_str());
    return 1;
  }

  // Persona and memory files first, before logging: their failures go to standard error.
  if (auto r = ensure_default_persona_files(); !r) report_early("初始化记忆与个性文件失败: ", r.error());

  // The statistics database, the default role record and its folder, each by its subsystem.
  zv_stat::init_usage_db_at_startup();
  if (auto r = character::create_default_role(); !r) report_early("", r.error());
  if (auto r = character::seed_default_role_folder(); !r) report_early("", r.error());

  // Logging, then the start line, then the clean-up of expired diagnostics.
  logging::init_logging();
  core::log::info(kTarget, "泽维克工作台启动");
  // A database refused for a full disk before the log was there (the statistics') is logged now.
  core::log_disk_full_refusals_told_early();
  zv_stat::cleanup_expired_diagnostics();

  // The legacy memory file is imported here, before any turn, and never later in this process
  // (a command could write one).
  if (auto r = memory::ensure_memory_store_migrated(); !r)
    core::log::warn(kTarget, "迁移旧版结构化记忆失败", {{"error", r.error().message}});

  // The cat game's database; its failure leaves the game without one, never the program.
  purrnest_store::init_purrnest_database_at_startup();

  // The command table.
  core::CommandTable& table = core::command_table();
  register_commands(table);
  // A test run's own commands and environments, from the test module beside the program: before
  // anything below reads an environment.
  if (test_commands_enabled()) {
    if (auto r = add_test_commands(table); !r) {
      std::fprintf(stderr, "%s\n", r.error().message.c_str());
      return 1;
    }
  }

  // The process cgroups an earlier run of the program could not remove (it was killed), and the
  // package caches of sessions deleted meanwhile.
  sandbox::sweep_stale_run_cgroups();
  sandbox::sweep_orphan_session_caches();
  // The walk of the home's links, on a thread of its own: until it is done a contained line asks.
  sandbox::start_home_walk();

  // Memory maintenance after chat turns, and the resume of what an earlier run left pending
  // (on a thread of its own, off the start-up path). Both shells run it.
  memory::start_memory_maintenance();

  // The application context, on its own thread.
  std::unique_ptr<AppContext> context = build_context_on_own_thread(embedded_assets());
  set_update_context(context.get());
  struct ForgetContext {
    ~ForgetContext() { set_update_context(nullptr); }
  } forget_context;

  // The shell builds the application.
  if (auto r = shell.build(*context, table); !r) {
    std::fprintf(stderr, "failed to build the application: %s\n", r.error().message.c_str());
    core::log::error(kTarget, "构建应用失败", {{"error", r.error().message}});
    return 101;
  }

  // The scheduled tasks and the heartbeats run in both shells, from here to the end.
  scheduler::start_scheduler_threads();

  // The event loop owns the main thread from here on.
  const int rc = shell.run_event_loop();
  end_sandboxes_for_good();
  relay::stop_all_relays();  // their threads end before the process does
  speech::stop_synthesis();  // a preview waiting to retry does not hold the exit up
  core::stop_background_threads();  // the heartbeat and cron loops, then the memory poller
  stop_work_at_exit();
  logging::stop_file_writers();  // last: what the stops logged is written before the exit
  return rc;
}

}  // namespace app
