#pragma once
// Declarative JSON mapping: each message type is declared once as a table, and one
// generic algorithm reads and writes it. See json.hpp for the overview and an example.
//
// Tables are found by argument-dependent lookup, so they live beside their types:
//   constexpr auto json_record(json::For<T>)  -> json::record<T>(name, json::field<&T::m>("key")...)
//   constexpr auto json_enum(json::For<E>)    -> json::enumeration<E>("a", "b", ...)
//   constexpr auto json_union(json::For<U>)   -> json::tagged_union<U>(name, tag key, "a", "b", ...)
//
// Reading rules (the same for every table):
// - Records: an object whose members are matched by exact key (aliases count as the same
//   field); unknown keys are skipped with their values; a field given twice is
//   "duplicate field `{primary key}`"; after the object, the first required field that
//   is absent (in declared order) is "missing field `{}`"; other absent fields keep the
//   value they had in a default-constructed record. A JSON array is read as the fields in
//   declared order; absent trailing fields follow the same rule, a required one failing
//   with "invalid length {n}, expected struct X with N elements", and surplus elements
//   with "invalid length {n}, expected N elements in sequence".
// - std::optional members: null or absent means nothing; they are never required.
// - Unit enumerations: the name as a string, or a map with that single key whose value is
//   null or {} ({"h264":null}); with_index() also takes the position as an integer.
// - Tagged unions (std::variant, or a type derived from one): the tag member may stand
//   anywhere in the object, or first in the array form; the remaining members are the
//   variant's record ("struct variant U::X with N elements").
// - Scalars: integers only within their width (u8 ... i64), booleans only true/false,
//   strings only strings; null is refused except by std::optional and free-form values.
// Readers of values (stage two) report faults without a position; read_text() of a
// tagged union reports the faults of its scan and its tag with one (see json_parse.hpp).

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "client/core/json/json_error.hpp"
#include "client/core/json/json_parse.hpp"
#include "client/core/json/json_value.hpp"
#include "client/core/json/json_writer.hpp"
#include "client/core/base/result.hpp"

namespace qm::json {

// Names a type in table lookups: json_record(For<T>) and friends.
template <class T>
struct For {};

template <class T>
concept HasRecord = requires { json_record(For<T>{}); };
template <class T>
concept HasEnum = std::is_enum_v<T> && requires { json_enum(For<T>{}); };
template <class T>
concept HasUnion = requires { json_union(For<T>{}); };

// A converter for T: `static bool read(const Value&, T&, std::string& fault)` and
// `static void write(Writer&, const T&)`. Specialised below for scalars, strings,
// containers, free-form values and every type with a table.
template <class T>
struct Codec;

template <class T>
concept Mappable = requires(const Value& v, T& out, std::string& fault, Writer& w, const T& in) {
  { Codec<T>::read(v, out, fault) } -> std::same_as<bool>;
  Codec<T>::write(w, in);
};

namespace detail {

using ReadFn = bool (*)(const Value&, void* record, std::string& fault);
using TryReadFn = bool (*)(const Value&, void* record);
using WriteFn = void (*)(Writer&, const void* record);
using IsDefaultFn = bool (*)(const void* record);

inline constexpr std::size_t kMaxKeys = 4;
inline constexpr std::size_t kMaxFields = 64;

struct FieldDesc {
  std::array<std::string_view, kMaxKeys> keys{};  // keys[0] is the primary key
  std::uint8_t key_count = 1;
  bool required = true;
  bool omit_default = false;
  bool names_only = false;    // inside the member: enumerations and unions read by name only
  bool every_member = false;  // inside the member: records written with every field
  ReadFn read = nullptr;
  TryReadFn try_read = nullptr;  // assigns only when the value converts
  WriteFn write = nullptr;
  IsDefaultFn is_default = nullptr;
};

struct RecordDesc {
  std::string_view name;
  const FieldDesc* fields = nullptr;
  std::size_t count = 0;
};

struct EnumDesc {
  std::span<const std::string_view> names;
  bool accept_index = false;
};

using AltReadFn = bool (*)(const Value& rest, std::string_view skip_key, void* out, std::string& fault);

struct UnionDesc {
  TagTable tag;
  const AltReadFn* read_alt = nullptr;
};

// `union_name` non-empty: the record is a variant of that union; `skip_key` names the
// tag member, which the variant's record does not see.
bool read_record(const Value& v, const RecordDesc& r, void* out, std::string_view union_name,
                 std::string_view skip_key, std::string& fault);
bool read_record_tolerant(const Value& v, const RecordDesc& r, void* out, std::string& fault);
void write_fields(Writer& w, const RecordDesc& r, const void* record);
bool read_enum(const Value& v, const EnumDesc& e, std::size_t& index, std::string& fault);
bool read_union(const Value& v, const UnionDesc& u, void* out, std::string& fault);

bool read_unsigned(const Value& v, std::uint64_t max, std::string_view name, std::uint64_t& out,
                   std::string& fault);
bool read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out,
                 std::string& fault);
bool read_number(const Value& v, std::string_view name, double& out, std::string& fault);
// Tuples are read element by element, like every sequence: a fault in an element comes
// before a fault in the length.
bool tuple_is_array(const Value& v, std::size_t n, std::string& fault);
bool tuple_too_short(std::size_t have, std::size_t n, std::string& fault);  // always false
bool tuple_no_surplus(const Value& v, std::size_t n, std::string& fault);

template <class>
struct MemberTraits;
template <class T, class M>
struct MemberTraits<M T::*> {
  using Record = T;
  using Type = M;
};

template <class... A>
std::variant<A...>* as_variant(std::variant<A...>* v) {
  return v;
}
template <class... A>
const std::variant<A...>* as_variant(const std::variant<A...>* v) {
  return v;
}
template <class U>
using VariantOf = std::remove_pointer_t<decltype(as_variant(std::declval<U*>()))>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace detail

// ---- tables ----------------------------------------------------------------------

// One field of a record, built fluently:
//   json::field<&Hello::sid>("sid")                       required
//   json::field<&Welcome::abilities>("abilities").or_default()
//   json::field<&Ice::credential_type>("credential_type").alias("credentialType")
//   json::field<&Ice::urls>("urls").or_default().omit_default()   not written when empty
//   json::field<&Key::name>("name").with<read_key_name, write_key_name>()
//   json::field<&Native::msg>("native").names_only().every_member()   another format's rules
template <auto P>
class FieldRule {
 public:
  using Record = typename detail::MemberTraits<decltype(P)>::Record;
  using Type = typename detail::MemberTraits<decltype(P)>::Type;

  constexpr explicit FieldRule(std::string_view key) {
    desc_.keys[0] = key;
    desc_.required = !detail::IsOptional<Type>::value;
    desc_.read = &read_member;
    desc_.try_read = &try_read_member;
    desc_.write = &write_member;
  }
  // Another key that reads into this field (it is never written).
  constexpr FieldRule alias(std::string_view key) const {
    FieldRule f = *this;
    if (f.desc_.key_count >= detail::kMaxKeys) throw "too many aliases";  // compile-time error
    f.desc_.keys[f.desc_.key_count++] = key;
    return f;
  }
  // Absent: keep the member's initial value instead of failing.
  constexpr FieldRule or_default() const {
    FieldRule f = *this;
    f.desc_.required = false;
    return f;
  }
  // Writing: leave the member out while it equals its initial value.
  constexpr FieldRule omit_default() const {
    FieldRule f = *this;
    f.desc_.omit_default = true;
    f.desc_.is_default = &member_is_default;
    return f;
  }
  // A second wire format of the same records, for what this member holds at any depth:
  // its enumerations and tagged unions are read by name only, even where their tables
  // also take the position (the position is then refused as the name-only table would
  // refuse it) ...
  constexpr FieldRule names_only() const { return with_rule(&detail::FieldDesc::names_only); }
  // ... and its records are written with every field, the ones their tables leave out
  // while they hold their initial value included (absent optional values as null).
  constexpr FieldRule every_member() const { return with_rule(&detail::FieldDesc::every_member); }
  // Custom converters: Read is bool(const Value&, Type&, std::string& fault), Write is
  // void(Writer&, const Type&).
  template <auto Read, auto Write = nullptr>
  constexpr FieldRule with() const {
    FieldRule f = *this;
    f.desc_.read = &custom_read<Read>;
    f.desc_.try_read = &custom_try_read<Read>;
    if constexpr (!std::is_null_pointer_v<decltype(Write)>) f.desc_.write = &custom_write<Write>;
    return f;
  }

  constexpr const detail::FieldDesc& desc() const { return desc_; }

 private:
  constexpr FieldRule with_rule(bool detail::FieldDesc::*rule) const {
    FieldRule f = *this;
    f.desc_.*rule = true;
    return f;
  }

  static Record& rec(void* r) { return *static_cast<Record*>(r); }
  static const Record& rec(const void* r) { return *static_cast<const Record*>(r); }

  static bool read_member(const Value& v, void* r, std::string& fault) { return Codec<Type>::read(v, rec(r).*P, fault); }
  static bool try_read_member(const Value& v, void* r) {
    Type tmp{};
    std::string ignored;
    if (!Codec<Type>::read(v, tmp, ignored)) return false;
    rec(r).*P = std::move(tmp);
    return true;
  }
  static void write_member(Writer& w, const void* r) { Codec<Type>::write(w, rec(r).*P); }
  static bool member_is_default(const void* r) {
    static const Record initial{};
    return rec(r).*P == initial.*P;
  }
  template <auto Read>
  static bool custom_read(const Value& v, void* r, std::string& fault) {
    return Read(v, rec(r).*P, fault);
  }
  template <auto Read>
  static bool custom_try_read(const Value& v, void* r) {
    Type tmp{};
    std::string ignored;
    if (!Read(v, tmp, ignored)) return false;
    rec(r).*P = std::move(tmp);
    return true;
  }
  template <auto Write>
  static void custom_write(Writer& w, const void* r) {
    Write(w, rec(r).*P);
  }

  detail::FieldDesc desc_;
};

template <auto P>
constexpr FieldRule<P> field(std::string_view key) {
  return FieldRule<P>(key);
}

template <class T, std::size_t N>
struct Record {
  std::string_view name;
  std::array<detail::FieldDesc, N> fields;
  detail::RecordDesc desc() const { return {name, fields.data(), N}; }
};

// `name` is the type's name in error texts ("struct Abilities").
template <class T, auto... P>
constexpr Record<T, sizeof...(P)> record(std::string_view name, FieldRule<P>... fields) {
  static_assert((std::is_same_v<typename FieldRule<P>::Record, T> && ...), "a field of another type");
  static_assert(sizeof...(P) <= detail::kMaxFields, "records hold at most 64 fields");
  static_assert(std::is_default_constructible_v<T>, "records are read into a default-constructed value");
  return {name, {fields.desc()...}};
}

// A unit enumeration whose values are 0, 1, 2 ... in the order of their names.
template <class E, std::size_t N>
struct Enumeration {
  std::array<std::string_view, N> names;
  bool accept_index = false;
  // Also accept the position as a non-negative integer.
  constexpr Enumeration with_index() const {
    Enumeration e = *this;
    e.accept_index = true;
    return e;
  }
};

template <class E, class... S>
constexpr Enumeration<E, sizeof...(S)> enumeration(S... names) {
  return {{std::string_view(names)...}};
}

// An internally tagged union: the tag values name the alternatives of the variant, in
// order; each alternative needs a record table.
template <class U, std::size_t N>
struct TaggedUnion {
  std::string_view name;
  std::string_view tag_key;
  std::array<std::string_view, N> names;
  bool accept_index = false;
  constexpr TaggedUnion with_index() const {
    TaggedUnion u = *this;
    u.accept_index = true;
    return u;
  }
};

template <class U, class... S>
constexpr TaggedUnion<U, sizeof...(S)> tagged_union(std::string_view name, std::string_view tag_key, S... names) {
  static_assert(std::variant_size_v<detail::VariantOf<U>> == sizeof...(S), "one tag value per alternative");
  return {name, tag_key, {std::string_view(names)...}};
}

// The tables, evaluated once at compile time.
template <HasRecord T>
inline constexpr auto record_table = json_record(For<T>{});
template <HasEnum E>
inline constexpr auto enum_table = json_enum(For<E>{});
template <HasUnion U>
inline constexpr auto union_table = json_union(For<U>{});

namespace detail {

template <class U, std::size_t I>
bool read_alternative(const Value& rest, std::string_view skip_key, void* out, std::string& fault) {
  auto& var = *as_variant(static_cast<U*>(out));
  auto& alt = var.template emplace<I>();
  using A = std::variant_alternative_t<I, VariantOf<U>>;
  return read_record(rest, record_table<A>.desc(), &alt, union_table<U>.name, skip_key, fault);
}

template <class U>
inline constexpr auto alternative_readers = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<AltReadFn, sizeof...(I)>{&read_alternative<U, I>...};
}(std::make_index_sequence<std::variant_size_v<VariantOf<U>>>{});

template <class U>
UnionDesc union_desc() {
  const auto& t = union_table<U>;
  return {TagTable{t.tag_key, t.names, t.accept_index, t.name}, alternative_readers<U>.data()};
}

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  }
}

}  // namespace detail

// ---- converters ------------------------------------------------------------------

template <>
struct Codec<bool> {
  static bool read(const Value& v, bool& out, std::string& fault) {
    if (!v.is_bool()) {
      fault = invalid_type(v, "a boolean");
      return false;
    }
    out = v.as_bool();
    return true;
  }
  static void write(Writer& w, bool b) { w.boolean(b); }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  static bool read(const Value& v, I& out, std::string& fault) {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t n = 0;
      if (!detail::read_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                               detail::integer_name<I>(), n, fault)) {
        return false;
      }
      out = static_cast<I>(n);
    } else {
      std::uint64_t n = 0;
      if (!detail::read_unsigned(v, std::numeric_limits<I>::max(), detail::integer_name<I>(), n, fault)) return false;
      out = static_cast<I>(n);
    }
    return true;
  }
  static void write(Writer& w, I n) {
    if constexpr (std::is_signed_v<I>) {
      w.i64(n);
    } else {
      w.u64(n);
    }
  }
};

template <std::floating_point F>
struct Codec<F> {
  static bool read(const Value& v, F& out, std::string& fault) {
    double d = 0;
    if (!detail::read_number(v, sizeof(F) == 4 ? "f32" : "f64", d, fault)) return false;
    out = static_cast<F>(d);
    return true;
  }
  static void write(Writer& w, F d) {
    if constexpr (sizeof(F) == 4) {
      w.f32(d);  // a float's own shortest form, not that of its widened double
    } else {
      w.f64(d);
    }
  }
};

template <>
struct Codec<std::string> {
  static bool read(const Value& v, std::string& out, std::string& fault) {
    if (!v.is_string()) {
      fault = invalid_type(v, "a string");
      return false;
    }
    out.assign(v.as_string());
    return true;
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

// Borrowed: valid as long as the Document (and its text) lives.
template <>
struct Codec<std::string_view> {
  static bool read(const Value& v, std::string_view& out, std::string& fault) {
    if (!v.is_string()) {
      fault = invalid_type(v, "a borrowed string");
      return false;
    }
    out = v.as_string();
    return true;
  }
  static void write(Writer& w, std::string_view s) { w.string(s); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(const Value& v, std::optional<T>& out, std::string& fault) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T tmp{};
    if (!Codec<T>::read(v, tmp, fault)) return false;
    out = std::move(tmp);
    return true;
  }
  static void write(Writer& w, const std::optional<T>& o) {
    if (o) {
      Codec<T>::write(w, *o);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(const Value& v, std::vector<T>& out, std::string& fault) {
    if (!v.is_array()) {
      fault = invalid_type(v, "a sequence");
      return false;
    }
    out.clear();
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      if (v.is_packed()) {
        out.assign(v.bytes().begin(), v.bytes().end());
        return true;
      }
    }
    out.resize(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!Codec<T>::read(v.item(i), out[i], fault)) return false;
    }
    return true;
  }
  static void write(Writer& w, const std::vector<T>& items) {
    w.begin_array();
    for (const T& item : items) Codec<T>::write(w, item);
    w.end_array();
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static bool read(const Value& v, std::pair<A, B>& out, std::string& fault) {
    if (!detail::tuple_is_array(v, 2, fault)) return false;
    auto items = v.items();
    if (items.empty()) return detail::tuple_too_short(0, 2, fault);
    if (!Codec<A>::read(items[0], out.first, fault)) return false;
    if (items.size() < 2) return detail::tuple_too_short(1, 2, fault);
    if (!Codec<B>::read(items[1], out.second, fault)) return false;
    return detail::tuple_no_surplus(v, 2, fault);
  }
  static void write(Writer& w, const std::pair<A, B>& p) {
    w.begin_array();
    Codec<A>::write(w, p.first);
    Codec<B>::write(w, p.second);
    w.end_array();
  }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static bool read(const Value& v, std::array<T, N>& out, std::string& fault) {
    if (!detail::tuple_is_array(v, N, fault)) return false;
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= v.size()) return detail::tuple_too_short(i, N, fault);
      if (!Codec<T>::read(v.item(i), out[i], fault)) return false;
    }
    return detail::tuple_no_surplus(v, N, fault);
  }
  static void write(Writer& w, const std::array<T, N>& items) {
    w.begin_array();
    for (const T& item : items) Codec<T>::write(w, item);
    w.end_array();
  }
};

// Free-form values: any JSON, kept as a tree. Document owns a copy; Value borrows.
template <>
struct Codec<Document> {
  static bool read(const Value& v, Document& out, std::string&) {
    out = Document::clone(v);
    return true;
  }
  static void write(Writer& w, const Document& d) { w.value(d.root()); }
};
template <>
struct Codec<Value> {
  static bool read(const Value& v, Value& out, std::string&) {
    out = v;
    return true;
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <HasRecord T>
struct Codec<T> {
  static bool read(const Value& v, T& out, std::string& fault) {
    return detail::read_record(v, record_table<T>.desc(), &out, {}, {}, fault);
  }
  static void write(Writer& w, const T& r) {
    w.begin_object();
    detail::write_fields(w, record_table<T>.desc(), &r);
    w.end_object();
  }
};

template <HasEnum E>
struct Codec<E> {
  static bool read(const Value& v, E& out, std::string& fault) {
    std::size_t index = 0;
    if (!detail::read_enum(v, {enum_table<E>.names, enum_table<E>.accept_index}, index, fault)) return false;
    out = static_cast<E>(index);
    return true;
  }
  static void write(Writer& w, E e) { w.string(enum_table<E>.names[static_cast<std::size_t>(e)]); }
};

template <HasUnion U>
struct Codec<U> {
  static bool read(const Value& v, U& out, std::string& fault) {
    return detail::read_union(v, detail::union_desc<U>(), &out, fault);
  }
  static void write(Writer& w, const U& u) {
    const auto& var = *detail::as_variant(&u);
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          w.begin_object();
          w.key(union_table<U>.tag_key);
          w.string(union_table<U>.names[var.index()]);
          detail::write_fields(w, record_table<A>.desc(), &alt);
          w.end_object();
        },
        var);
  }
};

// ---- entry points ----------------------------------------------------------------

// Reads a value of the tree (stage two: faults carry no position).
template <Mappable T>
Result<T, Error> read(const Value& v) {
  T out{};
  std::string fault;
  if (!Codec<T>::read(v, out, fault)) return Err{Error(std::move(fault))};
  return out;
}

// Parses `text` and reads it. Scan faults carry a position; so do the tag faults of a
// tagged union, whose tag is checked while the text is scanned. A result that holds
// borrowed parts (std::string_view, json::Value) must not be used: the tree is gone.
template <Mappable T>
Result<T, Error> read_text(std::string_view text, const ParseOptions& options = {}) {
  if constexpr (HasUnion<T>) {
    auto desc = detail::union_desc<T>();
    auto scanned = detail::parse_tagged(text, desc.tag, options);
    if (!scanned) return Err{std::move(scanned).error()};
    T out{};
    std::string fault;
    if (!desc.read_alt[scanned->variant](scanned->rest.root(), {}, &out, fault)) return Err{Error(std::move(fault))};
    return out;
  } else {
    auto doc = parse(text, options);
    if (!doc) return Err{std::move(doc).error()};
    return read<T>(doc->root());
  }
}

// Tolerant reading of a record, for answers from services that spell keys in several
// ways: for each field in declared order, its keys are tried in order (primary, then
// aliases); a key that is absent, or whose value does not convert, passes on to the next;
// the last occurrence of a repeated key counts. A field no key could fill keeps its
// default, or fails with "missing field `{}`" when required. Anything that is not an
// object counts as an object with no members.
template <class T, std::size_t N>
Result<T, Error> read_tolerant(const Value& v, const Record<T, N>& table) {
  T out{};
  std::string fault;
  if (!detail::read_record_tolerant(v, table.desc(), &out, fault)) return Err{Error(std::move(fault))};
  return out;
}
template <HasRecord T>
Result<T, Error> read_tolerant(const Value& v) {
  return read_tolerant(v, record_table<T>);
}

// Reads with an explicit table instead of the type's own (a second reading of the same
// type, say).
template <class T, std::size_t N>
Result<T, Error> read(const Value& v, const Record<T, N>& table) {
  T out{};
  std::string fault;
  if (!detail::read_record(v, table.desc(), &out, {}, {}, fault)) return Err{Error(std::move(fault))};
  return out;
}

template <Mappable T>
void write(Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

template <Mappable T>
std::string to_text(const T& value) {
  std::string out;
  Writer w(out);
  Codec<T>::write(w, value);
  return out;
}

}  // namespace qm::json
