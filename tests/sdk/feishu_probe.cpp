// Our Feishu frame codec for the official SDK to hold against: writes a throw-away authority,
// encodes event frames, and decodes the frames the SDK sent back.
//   zelvik_feishu_probe certs DIR      → {"ca","cert","key"}
//   zelvik_feishu_probe encode TEXT    → ["hex", ...]: one whole event, then one in two parts (seq 1 first)
//   zelvik_feishu_probe decode HEX...  → one JSON frame (or {"error"}) a line
#include <cstdio>
#include <string>

#include "connectors/feishu_frame.hpp"
#include "core/json.hpp"
#include "relay_probe.hpp"

using namespace connectors;
using core::Json;

namespace {

// Reading each byte as unsigned keeps both table indexes within 0 to 15: 0xA7 gives d[10] and
// d[7], so "a7". A signed byte above 0x7F would shift to a negative index.
std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Takes the digits in pairs and drops an odd one at the end, so "abc" gives the single byte 0xAB.
// Each pair must be hex, since stoi throws when it finds no digit to read.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The message content is itself JSON dumped to a string, so the text ends up encoded twice: "hi"
// becomes "content":"{\"text\":\"hi\"}" in the event.
std::string event_json(const std::string& id, const std::string& text) {
  Json content = Json::object({{"text", text}});
  return Json::object({{"schema", "2.0"},
                       {"header", Json::object({{"event_id", "ev-" + id}, {"event_type", "im.message.receive_v1"}, {"app_id", "cli_1"}})},
                       {"event", Json::object({{"sender", Json::object({{"sender_type", "user"}, {"sender_id", Json::object({{"open_id", "ou_1"}})}})},
                                               {"message", Json::object({{"message_id", id}, {"chat_id", "oc_1"}, {"message_type", "text"},
                                                                         {"content", content.dump()}})}})}})
      .dump();
}

// Builds an event frame with fixed log, service and method numbers, so only seq_id, the payload
// and the added headers vary. The trace id follows seq_id (frame 2 gets "tr-2"), and the extra
// headers come after the two common ones.
WsFrame event_frame(std::uint64_t seq_id, std::string payload, FrameHeaders more) {
  WsFrame f;
  f.seq_id = seq_id;
  f.log_id = 77;
  f.service = 9;
  f.method = 1;
  f.headers = {{"type", "event"}, {"trace_id", "tr-" + std::to_string(seq_id)}};
  for (auto& h : more) f.headers.push_back(std::move(h));
  f.payload = std::move(payload);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (print_probe_certificates(argc, argv)) return 0;
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "encode" && argc > 2) {
    const std::string text = argv[2];
    const std::string whole = event_json("om_whole", text);
    const std::string split = event_json("om_split", text);
    // The cut is by bytes, so 101 bytes split into 50 and 51, and it may fall inside a UTF-8
    // character. The parts have to be joined as bytes before the text is read.
    const std::size_t half = split.size() / 2;
    Json out = Json::array();
    out.push(hex(encode_ws_frame(event_frame(1, whole, {{"message_id", "om_whole"}, {"sum", "1"}, {"seq", "0"}}))));
    // The second half goes out first: frame 2 carries part 1 and frame 3 carries part 0. A
    // receiver therefore has to order by the seq header, not by arrival or seq_id, and match the
    // parts by their shared message_id.
    out.push(hex(encode_ws_frame(event_frame(2, split.substr(half), {{"message_id", "om_split"}, {"sum", "2"}, {"seq", "1"}}))));
    out.push(hex(encode_ws_frame(event_frame(3, split.substr(0, half), {{"message_id", "om_split"}, {"sum", "2"}, {"seq", "0"}}))));
    std::puts(out.dump().c_str());
    return 0;
  }
  if (cmd == "decode") {
    // A frame that fails to decode prints its error and the loop moves on, so output line n still
    // belongs to argument n and the exit code stays 0.
    for (int i = 2; i < argc; ++i) {
      auto f = decode_ws_frame(unhex(argv[i]));
      if (!f) {
        std::puts(Json::object({{"error", f.error().message}}).dump().c_str());
        continue;
      }
      // Pairs in a list, rather than an object, keep the header order and any repeated name
      // visible.
      Json headers = Json::array();
      for (const auto& [k, v] : f->headers) headers.push(Json(core::JsonArray{Json(k), Json(v)}));
      std::puts(Json::object({{"seq_id", f->seq_id}, {"log_id", f->log_id}, {"service", f->service}, {"method", f->method},
                              {"headers", headers}, {"payload", f->payload}, {"type", frame_type(*f)}})
                    .dump()
                    .c_str());
    }
    return 0;
  }
  std::fputs("usage: zelvik_feishu_probe certs DIR | encode TEXT | decode HEX...\n", stderr);
  return 2;
}
