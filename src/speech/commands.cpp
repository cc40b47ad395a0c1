/*
 * Fills the caller's command table with the speech commands, each entry pairing a name with its
 * argument names and the function that runs it. Reads and edits of the TTS and ASR settings go in
 * through add_sync, while synthesis and the ASR provider test go in through add_task. Nothing is
 * kept here.
 */
#include "speech/commands.hpp"

#include "speech/asr.hpp"
#include "speech/tts_settings.hpp"
#include "speech/tts_synth.hpp"

namespace speech {

void register_commands(core::CommandTable& t) {
  core::add_sync(t, "get_tts_settings", {}, get_tts_settings);
  core::add_sync(t, "init_tts_providers_cmd", {}, init_tts_providers_cmd);
  core::add_sync(t, "update_tts_provider_cmd", {"req"}, update_tts_provider_cmd);
  core::add_sync(t, "set_active_tts_provider_cmd", {"req"}, set_active_tts_provider_cmd);
  core::add_sync(t, "validate_tts_provider_cmd", {"req"}, validate_tts_provider_cmd);
  core::add_task(t, "synthesize_tts", {"req"}, synthesize_tts);
  // onEvent names the channel that receives the progress events, as a text like __CHANNEL__:7; a
  // text like channel-7 leaves the call unresolved.
  core::add_task(t, "synthesize_tts_stream", {"req", "onEvent"}, synthesize_tts_stream);
  core::add_sync(t, "get_asr_settings", {}, get_asr_settings);
  core::add_sync(t, "list_asr_provider_templates_cmd", {}, list_asr_provider_templates_cmd);
  core::add_sync(t, "get_asr_provider_schema_cmd", {}, get_asr_provider_schema_cmd);
  core::add_sync(t, "upsert_asr_provider_cmd", {"req"}, upsert_asr_provider_cmd);
  core::add_sync(t, "delete_asr_provider_cmd", {"providerId"}, delete_asr_provider_cmd);
  core::add_sync(t, "set_active_asr_provider_cmd", {"req"}, set_active_asr_provider_cmd);
  core::add_sync(t, "validate_asr_provider_cmd", {"req"}, validate_asr_provider_cmd);
  core::add_task(t, "test_asr_provider_cmd", {"req"}, test_asr_provider_cmd);
}

}  // namespace speech
