#pragma once
// Records: a struct declares its fields once, and its strict reader, its writer (in declared
// key order) and the reader's error texts all come from that one declaration.
//
//   struct SwitchRoleRequest {
//     std::string role;
//     std::string provider_id;
//     std::optional<std::string> note;
//     std::uint32_t retries = 2;                 // the initialiser is the default
//     static const core::RecordDesc& record();
//   };
//   // in one .cpp:
//   ZV_RECORD(SwitchRoleRequest,
//             req("role", &Self::role),
//             req("provider_id", &Self::provider_id),
//             opt("note", &Self::note, kOmitIfNone),
//             opt("retries", &Self::retries))
//
// Reading: a JSON object (unknown keys skipped, a known key twice refused, every `req` field
// required) or a JSON array of the fields in declared order. Error texts follow the wording that
// the page and stored files already know: "missing field `x`", "duplicate field `x`",
// "invalid type: string \"a\", expected u32", "invalid length 1, expected struct X with 4 elements".
//
// An update of a stored record takes its fields from the record's own declaration (see
// "updates" below), so the two cannot drift apart.

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace core {

// ---- error texts ---------------------------------------------------------------------------

// "string \"abc\"", "integer `5`", "floating point `2.5`", "boolean `true`", "null", "sequence", "map"
std::string describe_unexpected(const Json& v);
std::string invalid_type(const Json& v, std::string_view expected);
std::string invalid_value(const Json& v, std::string_view expected);

// ---- codecs --------------------------------------------------------------------------------

template <class T, class = void>
struct Codec;  // read(const Json&, T&, std::string& err) -> bool; write(const T&) -> Json

template <>
struct Codec<bool> {
  static bool read(const Json& v, bool& out, std::string& err);
  static Json write(bool b) { return Json(b); }
};

template <>
struct Codec<std::string> {
  static bool read(const Json& v, std::string& out, std::string& err);
  static Json write(const std::string& s) { return Json(s); }
};

template <>
struct Codec<double> {
  static bool read(const Json& v, double& out, std::string& err);
  static Json write(double d) { return Json(d); }
};

template <>
struct Codec<Json> {
  static bool read(const Json& v, Json& out, std::string&) {
    out = v;
    return true;
  }
  static Json write(const Json& v) { return v; }
};

// Integers: exact kinds only ("2.0" is a float and refused), bounds checked.
bool read_unsigned(const Json& v, std::uint64_t max, std::string_view name, std::uint64_t& out, std::string& err);
bool read_signed(const Json& v, std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out,
                 std::string& err);

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static constexpr std::string_view name() {
    if constexpr (std::is_unsigned_v<I>) {
      if constexpr (sizeof(I) == 1) return "u8";
      else if constexpr (sizeof(I) == 2) return "u16";
      else if constexpr (sizeof(I) == 4) return "u32";
      else return "u64";
    } else {
      if constexpr (sizeof(I) == 1) return "i8";
      else if constexpr (sizeof(I) == 2) return "i16";
      else if constexpr (sizeof(I) == 4) return "i32";
      else return "i64";
    }
  }
  static bool read(const Json& v, I& out, std::string& err) {
    if constexpr (std::is_unsigned_v<I>) {
      std::uint64_t u = 0;
      if (!read_unsigned(v, std::numeric_limits<I>::max(), name(), u, err)) return false;
      out = static_cast<I>(u);
    } else {
      std::int64_t s = 0;
      if (!read_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), name(), s, err)) return false;
      out = static_cast<I>(s);
    }
    return true;
  }
  static Json write(I i) { return Json(static_cast<std::conditional_t<std::is_unsigned_v<I>, unsigned long long, long long>>(i)); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(const Json& v, std::optional<T>& out, std::string& err) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    if (!Codec<T>::read(v, inner, err)) return false;
    out = std::move(inner);
    return true;
  }
  static Json write(const std::optional<T>& o) { return o ? Codec<T>::write(*o) : Json(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(const Json& v, std::vector<T>& out, std::string& err) {
    if (!v.is_array()) {
      err = invalid_type(v, "a sequence");
      return false;
    }
    out.clear();
    out.reserve(v.size());
    for (const auto& e : v.items()) {
      T item{};
      if (!Codec<T>::read(e, item, err)) return false;
      out.push_back(std::move(item));
    }
    return true;
  }
  static Json write(const std::vector<T>& list) {
    JsonArray a;
    a.reserve(list.size());
    for (const auto& e : list) a.push_back(Codec<T>::write(e));
    return Json(std::move(a));
  }
};

template <class V>
struct Codec<std::map<std::string, V>> {
  static bool read(const Json& v, std::map<std::string, V>& out, std::string& err) {
    if (!v.is_object()) {
      err = invalid_type(v, "a map");
      return false;
    }
    out.clear();
    for (const auto& [k, e] : v.members()) {
      V item{};
      if (!Codec<V>::read(e, item, err)) return false;
      out.insert_or_assign(k, std::move(item));
    }
    return true;
  }
  static Json write(const std::map<std::string, V>& m) {
    JsonObject o;
    o.reserve(m.size());
    for (const auto& [k, e] : m) o.emplace_back(k, Codec<V>::write(e));
    return Json(std::move(o));
  }
};

// ---- records -------------------------------------------------------------------------------

enum FieldFlags : unsigned {
  kOmitIfNone = 1u << 0,   // an empty optional is left out instead of written as null
  kOmitIfEmpty = 1u << 1,  // an empty text, list or map is left out
};

class FieldBase {
 public:
  FieldBase(std::string_view name, bool required, unsigned flags, bool holds_record = false, bool change = false,
            bool borrowed = false)
      : name_(name),
        required_(required),
        flags_(flags),
        holds_record_(holds_record),
        change_(change),
        borrowed_(change || borrowed) {}
  virtual ~FieldBase() = default;
  std::string_view name() const { return name_; }
  bool required() const { return required_; }
  unsigned flags() const { return flags_; }
  bool holds_record() const { return holds_record_; }  // its value is a record of its own
  bool change() const { return change_; }              // an update's field, taken from the record updated
  // Taken from another record (an update's, or a base record's): an own field of its name
  // takes its place.
  bool borrowed() const { return borrowed_; }
  virtual bool read(void* rec, const Json& v, std::string& err) const = 0;
  // Appends the field to out unless its flags leave it out.
  virtual void write(const void* rec, JsonObject& out) const = 0;
  // Copies the field's value from one record to another of the same type.
  virtual void copy(const void* from, void* to) const = 0;
  // Where the field's value lives in rec.
  virtual const void* address(const void* rec) const = 0;

 private:
  std::string_view name_;
  bool required_;
  unsigned flags_;
  bool holds_record_;
  bool change_;
  bool borrowed_;
};

struct RecordDesc {
  std::string_view name;
  std::vector<std::unique_ptr<FieldBase>> fields;
  std::string expecting;      // "struct Name"
  std::string length_text;    // "struct Name with N elements"
};

bool read_record(const RecordDesc& d, void* rec, const Json& v, std::string& err);
Json write_record(const RecordDesc& d, const void* rec);

template <class T>
concept Record = requires {
  { T::record() } -> std::same_as<const RecordDesc&>;
};

template <Record T>
struct Codec<T> {
  static bool read(const Json& v, T& out, std::string& err) { return read_record(T::record(), &out, v, err); }
  static Json write(const T& rec) { return write_record(T::record(), &rec); }
};

template <class V>
bool is_empty_value(const V& v) {
  if constexpr (requires { v.empty(); }) return v.empty();
  else if constexpr (requires { v.has_value(); }) return !v.has_value();
  else return false;
}

template <class T, class M>
class Field final : public FieldBase {
 public:
  Field(std::string_view name, M T::*member, bool required, unsigned flags)
      : FieldBase(name, required, flags, Record<M>), member_(member) {}
  bool read(void* rec, const Json& v, std::string& err) const override {
    return Codec<M>::read(v, static_cast<T*>(rec)->*member_, err);
  }
  void write(const void* rec, JsonObject& out) const override {
    const M& value = static_cast<const T*>(rec)->*member_;
    if constexpr (requires { value.has_value(); }) {
      if ((flags() & kOmitIfNone) && !value.has_value()) return;
    }
    if ((flags() & kOmitIfEmpty) && is_empty_value(value)) return;
    out.emplace_back(std::string(name()), Codec<M>::write(value));
  }
  void copy(const void* from, void* to) const override {
    static_cast<T*>(to)->*member_ = static_cast<const T*>(from)->*member_;
  }
  const void* address(const void* rec) const override { return &(static_cast<const T*>(rec)->*member_); }

 private:
  M T::*member_;
};

// ---- updates -------------------------------------------------------------------------------
// An update of a stored record takes its fields from the record's own declaration: each one
// optional (absent or null leaves the stored value), read with the record's codec under the
// record's name. A field added to the record is thereby part of its updates, unless an update
// leaves it out by name.
//
//   struct UpdateRoleRequest {
//     std::string role_id;                         // which role: not a change
//     std::optional<std::string> tool_permission;  // any word, read leniently by the update
//     core::Changes<Role> changes;
//     static const core::RecordDesc& record();
//   };
//   ZV_RECORD(UpdateRoleRequest,
//             req("role_id", &Self::role_id),
//             opt("tool_permission", &Self::tool_permission),
//             fields_of(&Self::changes, {"id", "created_at"}))  // never set by an update
//
//   // merging: the fields that need care first, then every other one as sent
//   if (auto name = req.changes.take(&Role::name)) role.name = trimmed(*name);
//   req.changes.apply_to(role);
//
// An own field named as one of the record's fields takes that field's place (and position). A
// field whose value is a record of its own needs an update of its own, given as an own field:
// setting it whole would reset what the sender left out.

namespace detail {
// Indexes of d's fields, without those named in left_out (each must name one of them).
std::vector<std::size_t> change_indexes(const RecordDesc& d, std::initializer_list<std::string_view> left_out);
std::size_t field_index(const RecordDesc& d, const void* rec, const void* member);
void copy_fields(const RecordDesc& d, const std::vector<bool>& which, const void* from, void* to);
}  // namespace detail

template <class Req, class T>
class ChangeField;

template <Record T>
class Changes {
 public:
  // The value sent for a field merged by hand; apply_to then leaves that field alone.
  template <class M>
  std::optional<M> take(M T::*member) {
    const std::size_t i = detail::field_index(T::record(), &values_, &(values_.*member));
    if (!sent(i)) return std::nullopt;
    sent_[i] = false;
    return std::move(values_.*member);
  }
  // Sets every field that was sent, and not taken, on target.
  void apply_to(T& target) const { detail::copy_fields(T::record(), sent_, &values_, &target); }

 private:
  template <class, class>
  friend class ChangeField;
  bool sent(std::size_t i) const { return i < sent_.size() && sent_[i]; }
  void set_sent(std::size_t i, bool on) {
    if (sent_.size() <= i) sent_.resize(T::record().fields.size());
    sent_[i] = on;
  }

  T values_{};
  std::vector<bool> sent_;  // by field index of T's record
};

template <class Req, class T>
class ChangeField final : public FieldBase {
 public:
  ChangeField(std::size_t index, Changes<T> Req::*member)
      : FieldBase(T::record().fields[index]->name(), false, 0, T::record().fields[index]->holds_record(), true),
        index_(index),
        member_(member) {}
  bool read(void* rec, const Json& v, std::string& err) const override {
    if (v.is_null()) return true;
    Changes<T>& c = static_cast<Req*>(rec)->*member_;
    if (!base().read(&c.values_, v, err)) return false;
    c.set_sent(index_, true);
    return true;
  }
  void write(const void* rec, JsonObject& out) const override {
    const Changes<T>& c = static_cast<const Req*>(rec)->*member_;
    if (c.sent(index_)) base().write(&c.values_, out);
  }
  void copy(const void* from, void* to) const override {
    const Changes<T>& a = static_cast<const Req*>(from)->*member_;
    Changes<T>& b = static_cast<Req*>(to)->*member_;
    base().copy(&a.values_, &b.values_);
    b.set_sent(index_, a.sent(index_));
  }
  const void* address(const void* rec) const override {
    return base().address(&(static_cast<const Req*>(rec)->*member_).values_);
  }

 private:
  const FieldBase& base() const { return *T::record().fields[index_]; }
  std::size_t index_;
  Changes<T> Req::*member_;
};

// ---- records made from another ------------------------------------------------------------
// A record whose type derives from another record's type takes the base's fields and adds its
// own, so a record kept in one form and sent or read in another declares its field list once:
// each other form says only how it differs (fields it leaves out, fields it requires).
//
//   struct ItemForm : StoredItem {   // the page's form of a stored item
//     static const core::RecordDesc& record();
//   };
//   ZV_RECORD(ItemForm, base_fields<StoredItem>({.required = {"id", "name"}}))
//
// The base's fields keep their order and their reading and writing; an own field named as one of
// them takes its place (to read it another way), as in an update. A form that puts a field of its
// own among the base's takes the base in two runs (`to`, then `from`).

struct BaseFieldsOptions {
  std::string_view from = {};  // the first field taken; empty: the base's first
  std::string_view to = {};    // the last field taken; empty: the base's last
  std::initializer_list<std::string_view> left_out = {};
  std::initializer_list<std::string_view> required = {};
};

template <Record Base>
struct BaseFields {
  std::string_view from, to;
  std::vector<std::string_view> left_out, required;
};

template <class T, class Base>
class BaseField final : public FieldBase {
 public:
  BaseField(std::size_t index, bool required)
      : FieldBase(Base::record().fields[index]->name(), required, Base::record().fields[index]->flags(),
                  Base::record().fields[index]->holds_record(), false, true),
        index_(index) {}
  bool read(void* rec, const Json& v, std::string& err) const override { return base().read(part(rec), v, err); }
  void write(const void* rec, JsonObject& out) const override { base().write(part(rec), out); }
  void copy(const void* from, void* to) const override { base().copy(part(from), part(to)); }
  const void* address(const void* rec) const override { return base().address(part(rec)); }

 private:
  static Base* part(void* rec) { return static_cast<T*>(rec); }
  static const Base* part(const void* rec) { return static_cast<const T*>(rec); }
  const FieldBase& base() const { return *Base::record().fields[index_]; }
  std::size_t index_;
};

namespace detail {
// Indexes of the base's fields kept (each name given must be one of them), and which of those
// are required.
std::vector<std::pair<std::size_t, bool>> base_field_indexes(const RecordDesc& base, std::string_view derived,
                                                             std::string_view from, std::string_view to,
                                                             const std::vector<std::string_view>& left_out,
                                                             const std::vector<std::string_view>& required);
}  // namespace detail

namespace fields {
template <Record Base>
BaseFields<Base> base_fields(BaseFieldsOptions options = {}) {
  return {options.from, options.to, std::vector<std::string_view>(options.left_out),
          std::vector<std::string_view>(options.required)};
}
}  // namespace fields

namespace fields {
template <class T, class M>
std::unique_ptr<FieldBase> req(std::string_view name, M T::*member, unsigned flags = 0) {
  return std::make_unique<Field<T, M>>(name, member, true, flags);
}
template <class T, class M>
std::unique_ptr<FieldBase> opt(std::string_view name, M T::*member, unsigned flags = 0) {
  return std::make_unique<Field<T, M>>(name, member, false, flags);
}
// The fields of an update of T, all but those left out by name.
template <class Req, class T>
std::vector<std::unique_ptr<FieldBase>> fields_of(Changes<T> Req::*member, std::initializer_list<std::string_view> left_out = {}) {
  std::vector<std::unique_ptr<FieldBase>> out;
  for (std::size_t i : detail::change_indexes(T::record(), left_out))
    out.push_back(std::make_unique<ChangeField<Req, T>>(i, member));
  return out;
}
}  // namespace fields

RecordDesc make_record_desc(std::string_view name, std::vector<std::unique_ptr<FieldBase>> fields);

namespace detail {
template <class T>
void add_fields(std::vector<std::unique_ptr<FieldBase>>& list, std::string_view, std::unique_ptr<FieldBase> f) {
  list.push_back(std::move(f));
}
template <class T>
void add_fields(std::vector<std::unique_ptr<FieldBase>>& list, std::string_view,
                std::vector<std::unique_ptr<FieldBase>> more) {
  for (auto& f : more) list.push_back(std::move(f));
}
template <class T, class Base>
void add_fields(std::vector<std::unique_ptr<FieldBase>>& list, std::string_view name, BaseFields<Base> base) {
  static_assert(std::is_base_of_v<Base, T>, "base_fields names a base of the record's type");
  for (auto [i, required] : base_field_indexes(Base::record(), name, base.from, base.to, base.left_out, base.required))
    list.push_back(std::make_unique<BaseField<T, Base>>(i, required));
}
}  // namespace detail

template <class T, class... F>
RecordDesc make_record(std::string_view name, F&&... f) {
  std::vector<std::unique_ptr<FieldBase>> list;
  list.reserve(sizeof...(F));
  (detail::add_fields<T>(list, name, std::forward<F>(f)), ...);
  return make_record_desc(name, std::move(list));
}

#define ZV_RECORD(Type, ...)                                                                \
  const ::core::RecordDesc& Type::record() {                                               \
    using Self [[maybe_unused]] = Type;                                                    \
    using namespace ::core::fields;                                                        \
    static const ::core::RecordDesc desc = ::core::make_record<Type>(#Type, __VA_ARGS__); \
    return desc;                                                                           \
  }

// ---- word enums ----------------------------------------------------------------------------
// An enum written as one of a fixed set of words. Declare next to the enum:
//   const core::EnumWords& enum_words(ModelTier*);   // defined with core::make_enum_words
struct EnumWords {
  std::string_view name;
  std::vector<std::pair<int, std::string_view>> words;
  std::string expected_list;  // "`a`, `b`" in the unknown-variant text
};
EnumWords make_enum_words(std::string_view name, std::vector<std::pair<int, std::string_view>> words);
bool read_enum_word(const EnumWords& w, const Json& v, int& out, std::string& err);
std::string_view enum_word(const EnumWords& w, int value);

template <class E>
concept WordEnum = std::is_enum_v<E> && requires { { enum_words(static_cast<E*>(nullptr)) } -> std::same_as<const EnumWords&>; };

template <WordEnum E>
struct Codec<E> {
  static bool read(const Json& v, E& out, std::string& err) {
    int raw = 0;
    if (!read_enum_word(enum_words(static_cast<E*>(nullptr)), v, raw, err)) return false;
    out = static_cast<E>(raw);
    return true;
  }
  static Json write(E e) { return Json(enum_word(enum_words(static_cast<E*>(nullptr)), static_cast<int>(e))); }
};

template <WordEnum E>
std::string_view to_word(E e) {
  return enum_word(enum_words(static_cast<E*>(nullptr)), static_cast<int>(e));
}

// ---- entry points --------------------------------------------------------------------------

template <class T>
Result<T> from_json(const Json& v) {
  T out{};
  std::string err;
  if (!Codec<T>::read(v, out, err)) return fail(std::move(err));
  return out;
}

template <class T>
Result<T> from_json_text(std::string_view text) {
  ZV_TRY(v, parse_json(text));
  return from_json<T>(*v);
}

template <class T>
Json to_json(const T& value) {
  return Codec<T>::write(value);
}

}  // namespace core
