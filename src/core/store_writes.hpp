#pragma once
// Writes that follow their caller: what a piece of work leaves for after it has answered (the
// syncs of a turn's end, run once the page was told the turn is done), one job after another per
// store, in the order posted, on the store pool. A store is named by a key (a session's folder).
// Whatever comes next on that store goes after them: a write of its own is posted behind them, a
// removal or a copy waits for them first, and the program's exit drains the store pool.
//
// Any thread may call these. A job never waits for the writes of its own key: called from one,
// await_store_writes returns at once for that key.

#include <functional>
#include <memory>
#include <string>

namespace core {

// Runs `job` once every job posted for `key` before it has run, on a worker of the store pool
// (on this thread when the pool takes no job any more, as at exit). A job that throws is dropped
// and the next one runs.
void post_store_write(const std::string& key, std::function<void()> job);
// Waits until every job posted for `key` so far has run.
void await_store_writes(const std::string& key);
// The same for every key.
void await_all_store_writes();

// What the store writes take from their surroundings: the program runs on the default-made one; a
// test installs its own to see when work waits.
struct StoreWritesEnv {
  // Told with the key, on the waiting thread, when work on a store has to wait for its pending
  // writes: a caller of await_store_writes that finds some, or a job posted behind one not yet
  // ended. Null: nobody.
  std::function<void(const std::string&)> on_wait;
};
void install_store_writes_env(StoreWritesEnv env);
std::shared_ptr<const StoreWritesEnv> store_writes_env();

}  // namespace core
