#pragma once
// A relay run: two threads of its own. The link's thread runs the platform's connection and takes
// each message in (recorded durably, then queued, at most 128 waiting); the worker's answers what
// the store still owes first, then waits 300 ms after each first message so a burst is answered
// together, and hands what waits to the batch step (batch.hpp). The task ends both.

#include <cstddef>
#include <memory>

#include "core/cancel.hpp"
#include "relay/connector.hpp"
#include "relay/env.hpp"
#include "relay/registry.hpp"

namespace relay {

inline constexpr std::size_t kChannelCapacity = 128;

// Starts the run's threads; the task ends them. The run keeps `env` for its life.
std::shared_ptr<RelayTask> launch_relay_run(RelayRunContext ctx, std::shared_ptr<Connector> connector,
                                            core::CancelToken cancel, std::shared_ptr<const RelayEnv> env = relay_env());

}  // namespace relay
