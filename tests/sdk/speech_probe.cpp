// Prints what our speech code computes for the cases on stdin (one JSON object), so the SDK
// scripts beside it can hold the vendors' own signers against it.
#include <chrono>
#include <iostream>
#include <iterator>
#include <string>

#include "core/json.hpp"
#include "speech/asr.hpp"
#include "speech/tts_vendors/aliyun.hpp"
#include "speech/tts_vendors/huawei.hpp"
#include "speech/tts_vendors/tencent.hpp"
#include "speech/tts_vendors/xfyun.hpp"

namespace {

// Turns Unix seconds from the case into a clock value, so a signature depends on the input and not
// on the moment the probe runs.
std::chrono::system_clock::time_point at(const core::Json& seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds.as_int()));
}

// The key must be present and hold a string, since the result of find is dereferenced directly.
std::string text(const core::Json& o, const char* key) { return o.find(key)->as_string(); }

}  // namespace

int main() {
  // Reads up to the end of stdin, so the calling script has to close its side before any result is
  // printed.
  std::string input((std::istreambuf_iterator<char>(std::cin)), {});
  auto doc = core::parse_json(input);
  if (!doc || !doc->is_object()) {
    std::cerr << "input is not a JSON object\n";
    return 2;
  }
  core::Json out = core::Json::object();
  core::JsonArray results;
  // Each case adds exactly one result, in input order, so a script can match them by position. A
  // kind that no branch knows still adds an empty object.
  for (const auto& c : doc->find("cases")->items()) {
    const std::string kind = text(c, "kind");
    core::Json r = core::Json::object();
    if (kind == "tencent") {
      const auto sig = speech::sign_tencent_tc3(text(c, "secret_id"), text(c, "secret_key"), text(c, "host"), text(c, "body"),
                                                at(*c.find("timestamp")));
      r.set("authorization", core::Json(sig.authorization));
      r.set("timestamp", core::Json(sig.timestamp));
    } else if (kind == "huawei") {
      const auto sig = speech::sign_huawei_sdk_request(text(c, "path"), text(c, "host"), text(c, "body"), text(c, "ak"),
                                                       text(c, "sk"), at(*c.find("timestamp")));
      r.set("authorization", core::Json(sig.authorization));
      r.set("date", core::Json(sig.date));
    } else if (kind == "aliyun") {
      // Here the timestamp is passed on as text, unlike the signers that take a clock value. The
      // parameters are appended in the order they are returned.
      core::JsonObject params;
      for (const auto& [k, v] : speech::aliyun_token_params(text(c, "id"), text(c, "secret"), text(c, "timestamp"), text(c, "nonce")))
        params.emplace_back(k, core::Json(v));
      r.set("params", core::Json(std::move(params)));
    } else if (kind == "xfyun") {
      auto url = speech::xfyun_signed_url(text(c, "api_key"), text(c, "api_secret"), text(c, "endpoint"), at(*c.find("timestamp")));
      // A failure shows as a null url, without its message.
      r.set("url", url ? core::Json(*url) : core::Json(nullptr));
    } else if (kind == "endpoint") {
      // The reverse of the url case: null means the address was accepted, and a string is the
      // reason it was refused.
      auto ok = speech::validate_endpoint_url(text(c, "text"));
      r.set("error", ok ? core::Json(nullptr) : core::Json(ok.error().message));
    } else if (kind == "schema") {
      r.set("schema", speech::asr_provider_schema());
    }
    results.push_back(std::move(r));
  }
  out.set("results", core::Json(std::move(results)));
  std::cout << out.dump() << "\n";
  return 0;
}
