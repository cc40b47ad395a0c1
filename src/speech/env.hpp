#pragma once
// What speech takes from its surroundings: the limits of a vendor's call, how the wait between
// two tries passes, and the vendors' token services. The program runs on the empty one (the
// vendors' own limits and services); a test builds its own, and in a test run of the program
// (ZELVIK_TEST_COMMANDS=1) the test module may name the token services. Each use reads the one
// installed then.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace speech {

struct SpeechTimeouts {
  std::chrono::milliseconds xfyun_total{std::chrono::seconds(35)};  // connect and every frame together
  std::chrono::milliseconds asr_probe{std::chrono::seconds(10)};
  // Set: every vendor HTTP call's whole-request limit in place of its own (20 or 35 s).
  std::chrono::milliseconds vendor_http{0};
};

// The addresses a token is asked for; empty: the vendor's own.
struct TokenServices {
  std::string aliyun{};  // "https://nls-meta.cn-shanghai.aliyuncs.com/"
  std::string baidu{};   // "https://aip.baidubce.com/oauth/2.0/token"
};

struct SpeechEnv {
  SpeechTimeouts timeouts;
  TokenServices token_services;
  // Told on the waiting thread when the wait between two tries starts, with its length (the wait
  // reads core::clock(), so a test moves a fixed clock past it from here); null: nobody is told.
  std::function<void(std::chrono::milliseconds)> on_wait;
};

void install_speech_env(SpeechEnv env);
// The one installed now (an empty one before any install).
std::shared_ptr<const SpeechEnv> speech_env();
// The installed environment's limits (tests shorten them).
SpeechTimeouts speech_timeouts();

}  // namespace speech
