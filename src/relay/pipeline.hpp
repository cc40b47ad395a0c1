#pragma once
// A relay run: its bounded queue of 128 incoming messages, the worker that batches them per chat
// and turns them into chat turns of the bound role, and the hooks tests and app set.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chat/request.hpp"
#include "chat/stream_turn.hpp"
#include "relay/connector.hpp"
#include "relay/registry.hpp"

namespace relay {

inline constexpr std::size_t kChannelCapacity = 128;

// The chat turn a relay runs. Empty restores the chat engine's.
using RelayTurn = std::function<chat::ChatReply(const chat::ChatAssistantRequest&, const chat::StreamTurnOptions&)>;
void set_relay_turn(RelayTurn turn);

// Reads the text in an image; unset, images get a note instead.
using ImageOcr = std::function<core::Result<std::string>(const std::string& bytes)>;
void set_image_ocr(ImageOcr ocr);

// The relay's waits (the 300 ms batching pause, the start's 200 ms polls, 800 ms of steady
// connection and 12 s limit) read core::clock(); tests move a fixed clock past them from the
// observer, which each wait calls first with its length.
void relay_wait(std::chrono::milliseconds length, const core::CancelToken& cancel);
using WaitObserver = std::function<void(std::chrono::milliseconds)>;
void set_wait_observer(WaitObserver observer);

// Starts the loop and the worker of a run on threads of their own; the task ends them.
std::shared_ptr<RelayTask> launch_relay_run(RelayRunContext ctx, std::shared_ptr<Connector> connector,
                                            core::CancelToken cancel);

// The handling of one batch of one chat (the worker's step), for tests and benchmarks.
struct WorkerState;
std::shared_ptr<WorkerState> make_worker_state(const RelayRunContext& ctx, std::shared_ptr<Connector> connector);
void handle_message_batch(WorkerState& w, std::vector<RemoteIncomingMessage> batch);
// What the worker takes after its pause: the messages split into batches per chat, the store saved
// once at the end.
void handle_intake(WorkerState& w, std::vector<RemoteIncomingMessage> intake, const core::CancelToken& cancel);
RemoteConversationContext& worker_context(WorkerState& w);
// A run's first step: the messages a run before it took and never answered are run again (a
// message begun twice already is given up, its chat told), before any new message.
void resume_taken_messages(WorkerState& w, const core::CancelToken& cancel);

}  // namespace relay
