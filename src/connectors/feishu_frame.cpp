/*
 * Converts WsFrame values to protobuf wire bytes and back, reads text headers, builds ping and
 * acknowledgement frames, and joins payloads that arrive in parts. Decoding moves one Reader
 * cursor over the input: read_key identifies the field, want checks its wire type and skip steps
 * over unknown tags, with failures returned as core::Result errors. The reassembly store reads
 * sum, seq and message_id from a frame's headers and holds its parts until no slot is empty. Its
 * bytes_ total must equal the payload sizes held in entries_, so both change together.
 */
#include "connectors/feishu_frame.hpp"

#include <fmt/format.h>
#include <protozero/exception.hpp>
#include <protozero/pbf_writer.hpp>
#include <protozero/varint.hpp>

#include <charconv>
#include <limits>

#include "core/paths.hpp"
#include "core/strings.hpp"

namespace connectors {

// ---- encoding ------------------------------------------------------------------------------

std::string encode_ws_frame(const WsFrame& f) {
  std::string out;
  protozero::pbf_writer w(out);
  // Zero numbers and empty strings are left out; the decoder restores them from the WsFrame
  // defaults.
  if (f.seq_id) w.add_uint64(1, f.seq_id);
  if (f.log_id) w.add_uint64(2, f.log_id);
  if (f.service) w.add_int32(3, f.service);
  if (f.method) w.add_int32(4, f.method);
  for (const auto& [k, v] : f.headers) {
    // A header is built in its own buffer because its length precedes it on the wire. Field 5 is
    // written even when h is empty, so the number of headers survives a round trip.
    std::string h;
    protozero::pbf_writer hw(h);
    if (!k.empty()) hw.add_string(1, k);
    if (!v.empty()) hw.add_string(2, v);
    w.add_message(5, h);
  }
  if (!f.payload_encoding.empty()) w.add_string(6, f.payload_encoding);
  if (!f.payload_type.empty()) w.add_string(7, f.payload_type);
  if (!f.payload.empty()) w.add_bytes(8, f.payload);
  if (!f.log_id_new.empty()) w.add_string(9, f.log_id_new);
  return out;
}

// ---- decoding ------------------------------------------------------------------------------
// protozero's reader asserts on a wire type it was not asked for and cannot skip groups, so the
// keys and wire types are read here and protozero only decodes the varints.

namespace {

// skip recurses once per nested group, so this bounds the stack depth that input can demand.
constexpr int kMaxNesting = 100;

// A cursor over memory the caller owns; views returned by bytes() point into that memory and must
// not outlive it.
struct Reader {
  const char* p;
  const char* end;

  core::Result<std::uint64_t> varint() {
    try {
      // Advances p past the varint; the exceptions become error results here, so callers handle
      // one kind of failure.
      return protozero::decode_varint(&p, end);
    } catch (const protozero::end_of_buffer_exception&) {
      return core::fail("varint 被截断");
    } catch (const protozero::varint_too_long_exception&) {
      return core::fail("varint 过长");
    }
  }
  core::Result<std::string_view> bytes() {
    ZV_TRY(n, varint());
    // Compared with the bytes left before p moves, since adding a huge length to p would overflow.
    // With 42 05 'a', the length is 5 but one byte remains, so it fails.
    if (*n > static_cast<std::uint64_t>(end - p)) return core::fail(fmt::format("长度 {} 超出缓冲区末尾", *n));
    std::string_view s(p, static_cast<std::size_t>(*n));
    p += *n;
    return s;
  }
  core::Result<void> fixed(std::size_t n) {
    if (static_cast<std::size_t>(end - p) < n) return core::fail("定长字段被截断");
    p += n;
    return {};
  }
  bool done() const { return p >= end; }
};

struct Key {
  std::uint32_t tag;
  int wire;
};

// A key packs the tag above three wire-type bits: 0x2A is 42, giving tag 42 >> 3 = 5 and wire type
// 42 & 7 = 2.
core::Result<Key> read_key(Reader& r) {
  ZV_TRY(k, r.varint());
  // Must precede the narrowing below, which could otherwise cut an oversized key down to a known
  // tag.
  if (*k > std::numeric_limits<std::uint32_t>::max()) return core::fail("字段键超过 32 位");
  const auto tag = static_cast<std::uint32_t>(*k >> 3);
  const int wire = static_cast<int>(*k & 7);
  if (tag == 0) return core::fail("字段编号为 0");
  if (wire == 6 || wire == 7) return core::fail(fmt::format("字段 {} 的线路类型 {} 无效", tag, wire));
  return Key{tag, wire};
}

// Skips the value of an unknown field; a group is skipped up to its end key.
core::Result<void> skip(Reader& r, Key k, int depth) {
  switch (k.wire) {
    case 0: {
      ZV_TRY(v, r.varint());
      return {};
    }
    case 1:
      return r.fixed(8);
    case 2: {
      ZV_TRY(b, r.bytes());
      return {};
    }
    case 5:
      return r.fixed(4);
    case 3: {
      // Frame fields start at depth 0, so 100 nested groups pass and the 101st, at depth 100,
      // fails.
      if (depth >= kMaxNesting) return core::fail("嵌套层数超过 100");
      for (;;) {
        if (r.done()) return core::fail(fmt::format("字段 {} 的分组未结束", k.tag));
        ZV_TRY(inner, read_key(r));
        // The end key has to be caught here: passed on to skip, it would be rejected as a stray
        // end of group.
        if (inner->wire == 4) {
          if (inner->tag != k.tag) return core::fail(fmt::format("分组结束标记 {} 与 {} 不符", inner->tag, k.tag));
          return {};
        }
        if (auto s = skip(r, *inner, depth + 1); !s) return s;
      }
    }
    default:  // 4: an end of group without its start
      return core::fail(fmt::format("字段 {} 出现孤立的分组结束标记", k.tag));
  }
}

// A known tag with another wire type fails the whole decode; it is not skipped like an unknown
// field.
core::Status want(Key k, int wire) {
  if (k.wire != wire) return core::fail(fmt::format("字段 {} 的线路类型应为 {}，实际为 {}", k.tag, wire, k.wire));
  return {};
}

core::Result<std::string> utf8_string(std::string_view s, std::uint32_t tag) {
  if (!core::is_valid_utf8(s)) return core::fail(fmt::format("字段 {} 不是有效的 UTF-8", tag));
  return std::string(s);
}

// The Reader ends with the header body, so a bad inner length cannot run into the frame fields
// after it. A repeated key or value overwrites the earlier one, and a missing one stays empty.
core::Result<std::pair<std::string, std::string>> decode_header(std::string_view body) {
  Reader r{body.data(), body.data() + body.size()};
  std::pair<std::string, std::string> h;
  while (!r.done()) {
    ZV_TRY(k, read_key(r));
    if (k->tag == 1 || k->tag == 2) {
      ZV_CHECK(want(*k, 2));
      ZV_TRY(s, r.bytes());
      ZV_TRY(text, utf8_string(*s, k->tag));
      (k->tag == 1 ? h.first : h.second) = std::move(*text);
    } else {
      // Starts at depth 1 because the header is itself one level inside the frame.
      ZV_CHECK(skip(r, *k, 1));
    }
  }
  return h;
}

}  // namespace

core::Result<WsFrame> decode_ws_frame(std::string_view bytes) {
  Reader r{bytes.data(), bytes.data() + bytes.size()};
  WsFrame f;
  // Fields may come in any order, and empty input gives a default frame. The first error discards
  // what was read so far.
  while (!r.done()) {
    ZV_TRY(k, read_key(r));
    switch (k->tag) {
      case 1:
      case 2:
      case 3:
      case 4: {
        ZV_CHECK(want(*k, 0));
        ZV_TRY(v, r.varint());
        // service and method keep the low 32 bits, so -2, sent as a 64-bit varint, becomes
        // 0xFFFFFFFE and then -2 again.
        if (k->tag == 1) f.seq_id = *v;
        else if (k->tag == 2) f.log_id = *v;
        else (k->tag == 3 ? f.service : f.method) = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
        break;
      }
      case 5: {
        ZV_CHECK(want(*k, 2));
        ZV_TRY(body, r.bytes());
        ZV_TRY(h, decode_header(*body));
        f.headers.push_back(std::move(*h));
        break;
      }
      case 6:
      case 7:
      case 8:
      case 9: {
        ZV_CHECK(want(*k, 2));
        ZV_TRY(s, r.bytes());
        // The payload is a bytes field, so it skips the UTF-8 check that the text fields get.
        if (k->tag == 8) {
          f.payload.assign(*s);
          break;
        }
        ZV_TRY(text, utf8_string(*s, k->tag));
        (k->tag == 6 ? f.payload_encoding : k->tag == 7 ? f.payload_type : f.log_id_new) = std::move(*text);
        break;
      }
      default:
        ZV_CHECK(skip(r, *k, 0));
    }
  }
  return f;
}

// ---- headers -------------------------------------------------------------------------------

std::optional<std::string> find_frame_header(const FrameHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

std::int64_t read_frame_header_int(const FrameHeaders& headers, std::string_view name, std::int64_t def) {
  auto v = find_frame_header(headers, name);
  if (!v || v->empty()) return def;
  std::string_view s = *v;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return def;
  for (char c : s)
    if (c < '0' || c > '9') return def;
  // Read as negative so that the minimum fits.
  std::int64_t out = 0;
  for (char c : s) {
    const int d = c - '0';
    // Tests for overflow before multiplying. At out = -922337203685477580, digit 8 gives a limit
    // of the same value and passes, landing on the minimum; digit 9 gives -922337203685477579, so
    // def is returned.
    if (out < (std::numeric_limits<std::int64_t>::min() + d) / 10) return def;
    out = out * 10 - d;
  }
  if (!neg) {
    // The minimum has no positive counterpart, and negating it would overflow.
    if (out == std::numeric_limits<std::int64_t>::min()) return def;
    out = -out;
  }
  return out;
}

std::string frame_type(const WsFrame& frame) {
  auto v = find_frame_header(frame.headers, "type");
  return v ? core::ascii_lower(core::trim(*v)) : std::string();
}

WsFrame make_ping_frame(std::int32_t service) {
  WsFrame f;
  f.service = service;
  f.headers = {{"type", "ping"}};
  return f;
}

WsFrame make_ack_frame(const WsFrame& frame, int code, std::int64_t biz_rt_ms) {
  WsFrame a;  // every field but the payload, which is replaced
  a.seq_id = frame.seq_id;
  a.log_id = frame.log_id;
  a.service = frame.service;
  a.method = frame.method;
  a.headers.reserve(frame.headers.size() + 1);
  a.headers = frame.headers;
  a.payload_encoding = frame.payload_encoding;
  a.payload_type = frame.payload_type;
  a.log_id_new = frame.log_id_new;
  // Appended, not replaced: if the frame already had biz_rt, both remain and find_frame_header
  // returns the older one. Negative times are sent as 0.
  a.headers.emplace_back("biz_rt", std::to_string(biz_rt_ms < 0 ? 0 : biz_rt_ms));
  a.payload = fmt::format(R"({{"code":{},"data":null,"headers":null}})", code);
  return a;
}

// ---- reassembly ----------------------------------------------------------------------------

void FrameReassemblyStore::drop(std::unordered_map<std::string, Entry>::iterator it) {
  // Sizes are subtracted while the parts still exist; the erase then invalidates it, so callers
  // must not use it afterwards.
  for (const auto& p : it->second.parts)
    if (p) bytes_ -= p->size();
  entries_.erase(it);
}

FrameReassemblyStore::Result FrameReassemblyStore::add(const WsFrame& frame, std::chrono::steady_clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Taken before drop, which invalidates only the erased iterator.
    auto next = std::next(it);
    // Age is cut to whole seconds, so 29.9 s stays and 30 s goes. It counts from opened_at, which
    // further parts do not renew.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second.opened_at).count() >= 30) drop(it);
    it = next;
  }
  const std::int64_t sum = read_frame_header_int(frame.headers, "sum", 1);
  // A missing or malformed sum reads as 1, so such a frame passes straight through without being
  // stored.
  if (sum < 2) return {Outcome::Complete, frame.payload};
  if (sum > kMaxFrameParts) return {Outcome::TooManyParts, {}};
  auto id = find_frame_header(frame.headers, "message_id");
  if (!id) return {Outcome::Dropped, {}};
  const std::int64_t seq = read_frame_header_int(frame.headers, "seq", 0);
  if (seq >= sum) return {Outcome::Dropped, {}};
  const std::size_t index = seq < 0 ? 0 : static_cast<std::size_t>(seq);

  auto it = entries_.find(*id);
  if (it == entries_.end()) {
    // The limit applies only to new ids; payloads already open can still receive parts.
    if (entries_.size() >= kMaxPartialPayloads) return {Outcome::Dropped, {}};
    it = entries_.emplace(*id, Entry{std::vector<std::optional<std::string>>(static_cast<std::size_t>(sum)), now}).first;
  } else if (it->second.parts.size() != static_cast<std::size_t>(sum)) {
    // Slots laid out for another sum cannot be reused, so their bytes are released before assign
    // clears them and the 30 seconds start again.
    for (const auto& p : it->second.parts)
      if (p) bytes_ -= p->size();
    it->second.parts.assign(static_cast<std::size_t>(sum), std::nullopt);
    it->second.opened_at = now;
  }
  auto& slot = it->second.parts[index];
  // A repeated seq replaces its part, so the old size is taken off; bytes_ already includes it, so
  // the subtraction cannot wrap.
  const std::size_t old = slot ? slot->size() : 0;
  // The bound covers all open payloads together, but only the one being added to is dropped.
  if (bytes_ - old + frame.payload.size() > kMaxBufferedBytes) {
    drop(it);  // this payload can no longer complete within the bound
    return {Outcome::Dropped, {}};
  }
  bytes_ = bytes_ - old + frame.payload.size();
  slot = frame.payload;

  std::size_t total = 0;
  for (const auto& p : it->second.parts) {
    // An empty payload still fills its slot, since only an unset optional counts as a gap.
    if (!p) return {Outcome::Waiting, {}};
    total += p->size();
  }
  std::string joined;
  joined.reserve(total);
  // Joins in slot order, whatever order the parts arrived in.
  for (const auto& p : it->second.parts) joined += *p;
  drop(it);
  return {Outcome::Complete, std::move(joined)};
}

}  // namespace connectors
