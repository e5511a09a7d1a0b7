#pragma once
// Declarative records and choices: declare the fields once, read and write them everywhere.
//
//   struct TerminalCreateRequest {
//     std::string session_id;
//     std::optional<std::string> cwd;
//     std::optional<std::uint16_t> rows;
//   };
//   // In the record's namespace (found by argument-dependent lookup):
//   constexpr auto json_record(const TerminalCreateRequest*) {
//     using T = TerminalCreateRequest;
//     namespace j = base::json;
//     return j::record<T>("TerminalCreateRequest", j::field<&T::session_id>("session_id"),
//                         j::field<&T::cwd>("cwd"), j::field<&T::rows>("rows"));
//   }
//   enum class Lane { yours, korvel, semantic_target };  // values 0..N-1 in the order of the names
//   constexpr auto json_choices(const Lane*) { return base::json::choices("yours", "korvel", "semantic_target"); }
//
//   base::json::read<TerminalCreateRequest>(value)        -> Result<TerminalCreateRequest>
//   base::json::read_text<TerminalCreateRequest>(text)    -> Result<...> (positions, duplicates)
//   base::json::read_arg<Lane>(args, "set_browser_lane", "lane")  -> Result<Lane> (invalid-args text)
//   base::json::to_json(request) -> Ordered;  base::json::to_text(request) -> compact text
//
// Reading a record (the program's reader rules):
// - object: keys visited in the source's order; unknown keys ignored (unless the record is
//   declared .deny_unknown_fields()), a declared key given twice is "duplicate field `x`", then the
//   first absent required field in declaration order is "missing field `x`". std::optional fields
//   and fields declared `defaulted` may be absent (absent or null optional: none; absent defaulted:
//   the member's initial value).
// - array: the fields in declaration order; too short at a field that is not `defaulted` (optional
//   fields included) is "invalid length N, expected struct X with M elements"; too long is
//   "invalid length N, expected fewer elements in array" ("trailing characters" in text).
// - anything else: "invalid type: <found>, expected struct X".
// Values: bool ("a boolean"), integers of each width ("u16", "i32": "invalid value: integer
// `70000`, expected u16"; floats such as 3.0 are refused: "invalid type: floating point `3.0`,
// expected u16"), float/double (integers accepted), std::string ("a string"), std::vector ("a
// sequence"), string-keyed maps ("a map"), Value (any JSON), nested records, choices, and any type
// with ADL hooks `void json_read(const base::json::Node&, T&)` /
// `void json_write(base::json::Ordered&, const T&)`.
// Also std::array ("an array of length 4"), std::pair/std::tuple ("a tuple of size 2") and
// std::filesystem::path ("path string").
// Writing: records as objects in declaration order, absent optionals as null unless the field
// is declared skip_when_absent; choices as their name.
//
// Records used across modules: keep this header out of the module's header. Declare the hooks
// there (they need only base/json/read.hpp):
//   void json_read(const base::json::Node& node, TerminalCreateRequest& out);
//   void json_write(base::json::Ordered& out, const TerminalCreateRequest& value);
// and in the module's .cpp, beside json_record:
//   KORVEL_JSON_HOOKS(TerminalCreateRequest)
#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/read.hpp"
#include "base/json/text.hpp"

namespace base::json {

struct FieldFlags {
  bool defaulted = false;         // may be absent (object) or missing at the end (array)
  bool skip_when_absent = false;  // an absent optional is left out when writing
  bool skip_when_empty = false;   // an empty text or container is left out when writing
};
inline constexpr FieldFlags defaulted{.defaulted = true};
inline constexpr FieldFlags skip_when_absent{.skip_when_absent = true};
inline constexpr FieldFlags skip_when_empty{.skip_when_empty = true};
constexpr FieldFlags operator|(FieldFlags a, FieldFlags b) {
  return FieldFlags{a.defaulted || b.defaulted, a.skip_when_absent || b.skip_when_absent,
                    a.skip_when_empty || b.skip_when_empty};
}

struct FieldInfo {
  std::string_view name;
  bool optional = false;  // a std::optional member: may be absent from an object
  FieldFlags flags;
  void (*read)(const Node& node, void* record) = nullptr;
  void (*write)(const void* record, Ordered& out) = nullptr;
  bool (*absent)(const void* record) = nullptr;
  bool (*empty)(const void* record) = nullptr;
};

struct RecordInfo {
  std::string_view name;
  std::span<const FieldInfo> fields;
  bool deny_unknown_fields = false;
};

// The record walkers (record.cpp). `skip_key`: a member left out of the object form (the tag of
// an internally tagged choice); `first_element`: where the array form starts.
void read_record(const RecordInfo& info, const Node& node, void* out, std::string_view skip_key = {},
                 std::size_t first_element = 0);
void write_record(const RecordInfo& info, const void* record, Ordered& out);

// The double whose shortest text is the float's shortest text (0.1f is written as 0.1).
double float_as_double(float value);
// A double as float; beyond the float range it becomes an infinity.
float narrow_to_float(double value);

// A choice that carries data, written as the one-key object {name: payload}.
Ordered variant_json(std::string_view name, Ordered payload);

template <class T, std::size_t N>
struct Record {
  std::string_view name;
  std::array<FieldInfo, N> fields;
  bool deny_unknown = false;

  // Unknown keys fail with "unknown field `k`, expected ..." instead of being ignored.
  constexpr Record deny_unknown_fields() const {
    Record r = *this;
    r.deny_unknown = true;
    return r;
  }
  RecordInfo info() const { return RecordInfo{name, fields, deny_unknown}; }
};

template <class T, class... F>
constexpr Record<T, sizeof...(F)> record(std::string_view name, F... fields) {
  return Record<T, sizeof...(F)>{name, {fields...}};
}

template <class... S>
constexpr auto choices(S... names) {
  return std::array<std::string_view, sizeof...(S)>{std::string_view(names)...};
}

namespace traits {
template <class T>
struct optional : std::false_type {};
template <class T>
struct optional<std::optional<T>> : std::true_type {};
template <class T>
struct vector : std::false_type {};
template <class T, class A>
struct vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct string_map : std::false_type {};
template <class V, class C, class A>
struct string_map<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct string_map<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};
template <class T>
struct std_array : std::false_type {};
template <class T, std::size_t N>
struct std_array<std::array<T, N>> : std::true_type {};
template <class T>
struct tuple : std::false_type {};
template <class... T>
struct tuple<std::tuple<T...>> : std::true_type {};
template <class A, class B>
struct tuple<std::pair<A, B>> : std::true_type {};
template <class>
struct member;
template <class C, class F>
struct member<F C::*> {
  using klass = C;
  using type = F;
};
template <class>
inline constexpr bool always_false = false;

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_unsigned_v<T>) {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  } else {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  }
}
}  // namespace traits

template <class T>
concept HasRecord = requires { json_record(static_cast<const T*>(nullptr)); };
template <class T>
concept HasChoices = requires { json_choices(static_cast<const T*>(nullptr)); };
template <class T>
concept HasCustomRead = requires(const Node& n, T& v) { json_read(n, v); };
template <class T>
concept HasCustomWrite = requires(Ordered& o, const T& v) { json_write(o, v); };

// The declared reader and writer of a record or choice, bypassing its hooks (for the hooks'
// own definitions).
template <class T>
void read_declared(const Node& node, T& out) {
  if constexpr (HasRecord<T>) {
    static constexpr auto rec = json_record(static_cast<const T*>(nullptr));
    read_record(rec.info(), node, &out);
  } else {
    static_assert(HasChoices<T>, "declare json_record or json_choices");
    static constexpr auto names = json_choices(static_cast<const T*>(nullptr));
    out = static_cast<T>(read_unit_choice(node, names));
  }
}

template <class T>
void write_declared(Ordered& out, const T& value) {
  if constexpr (HasRecord<T>) {
    static constexpr auto rec = json_record(static_cast<const T*>(nullptr));
    write_record(rec.info(), &value, out);
  } else {
    static_assert(HasChoices<T>, "declare json_record or json_choices");
    static constexpr auto names = json_choices(static_cast<const T*>(nullptr));
    out = std::string(names[static_cast<std::size_t>(value)]);
  }
}

// Defines the hooks declared in a module's header from the record's (or choice's) declaration.
#define KORVEL_JSON_HOOKS(T)                                                                       \
  void json_read(const ::base::json::Node& node, T& out) { ::base::json::read_declared(node, out); } \
  void json_write(::base::json::Ordered& out, const T& value) { ::base::json::write_declared(out, value); }

template <class T>
void read_value(const Node& node, T& out) {
  if constexpr (HasCustomRead<T>) {
    json_read(node, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = read_bool(node);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_unsigned_v<T>) {
      out = static_cast<T>(read_unsigned(node, std::numeric_limits<T>::max(), traits::integer_name<T>()));
    } else {
      out = static_cast<T>(read_signed(node, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                       traits::integer_name<T>()));
    }
  } else if constexpr (std::is_same_v<T, float>) {
    out = narrow_to_float(read_double(node, "f32"));
  } else if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<T>(read_double(node, "f64"));
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = read_string(node);
  } else if constexpr (traits::optional<T>::value) {
    if (node.is_null()) {
      out.reset();
    } else {
      read_value(node, out.emplace());
    }
  } else if constexpr (traits::vector<T>::value) {
    std::size_t size = expect_array(node);
    out.clear();
    out.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
      typename T::value_type item{};
      read_value(node.element(i), item);
      out.push_back(std::move(item));
    }
  } else if constexpr (traits::string_map<T>::value) {
    out.clear();
    for (const Member& m : expect_object(node)) {
      typename T::mapped_type item{};
      read_value(m.value, item);
      out.insert_or_assign(std::string(m.key), std::move(item));
    }
  } else if constexpr (traits::std_array<T>::value || traits::tuple<T>::value) {
    constexpr std::size_t n = std::tuple_size_v<T>;
    const std::string expected = traits::std_array<T>::value ? array_of_length(n) : tuple_of_size(n);
    const std::size_t size = expect_array(node, expected);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I < size ? read_value(node.element(I), std::get<I>(out)) : fail_too_short(node, I, expected)), ...);
    }(std::make_index_sequence<n>{});
    check_not_longer(node, n);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    if (node.kind() != Kind::string) node.fail_type("path string");
    out = std::filesystem::path(std::string(node.string()));
  } else if constexpr (std::is_same_v<T, Value>) {
    out = node.to_value();
  } else if constexpr (std::is_same_v<T, Ordered>) {
    out = Ordered(node.to_value());
  } else if constexpr (HasRecord<T> || HasChoices<T>) {
    read_declared(node, out);
  } else {
    static_assert(traits::always_false<T>, "no JSON reader for this type");
  }
}

template <class T>
void write_value(Ordered& out, const T& value) {
  if constexpr (HasCustomWrite<T>) {
    json_write(out, value);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = Ordered(value);
  } else if constexpr (std::is_same_v<T, Ordered>) {
    out = value;
  } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_same_v<T, std::string>) {
    out = value;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out = std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<T, float>) {
    out = float_as_double(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<double>(value);
  } else if constexpr (traits::optional<T>::value) {
    if (value) {
      write_value(out, *value);
    } else {
      out = nullptr;
    }
  } else if constexpr (traits::vector<T>::value) {
    out = Ordered::array();
    for (const auto& item : value) {
      Ordered element;
      write_value(element, static_cast<const typename T::value_type&>(item));
      out.push_back(std::move(element));
    }
  } else if constexpr (traits::string_map<T>::value) {
    // Keys in ascending byte order, also for unordered maps.
    std::vector<const typename T::value_type*> entries;
    entries.reserve(value.size());
    for (const auto& entry : value) entries.push_back(&entry);
    if constexpr (!std::is_same_v<T, std::map<std::string, typename T::mapped_type>>) {
      std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    }
    out = Ordered::object();
    for (const auto* entry : entries) write_value(out[entry->first], entry->second);
  } else if constexpr (traits::std_array<T>::value || traits::tuple<T>::value) {
    out = Ordered::array();
    std::apply(
        [&](const auto&... item) {
          ((out.push_back(Ordered()), write_value(out.back(), item)), ...);
        },
        value);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    out = value.string();

  } else if constexpr (HasRecord<T> || HasChoices<T>) {
    write_declared(out, value);
  } else {
    static_assert(traits::always_false<T>, "no JSON writer for this type");
  }
}

// One field of a record: `field<&T::member>("json_key")`, optionally with flags.
template <auto M>
constexpr FieldInfo field(std::string_view name, FieldFlags flags = {}) {
  using C = typename traits::member<decltype(M)>::klass;
  using F = typename traits::member<decltype(M)>::type;
  FieldInfo info;
  info.name = name;
  info.optional = traits::optional<F>::value;
  info.flags = flags;
  info.read = [](const Node& node, void* record) { read_value(node, static_cast<C*>(record)->*M); };
  info.write = [](const void* record, Ordered& out) { write_value(out, static_cast<const C*>(record)->*M); };
  if constexpr (traits::optional<F>::value) {
    info.absent = [](const void* record) { return !(static_cast<const C*>(record)->*M).has_value(); };
  }
  if constexpr (requires(const F& f) { f.empty(); }) {
    info.empty = [](const void* record) { return (static_cast<const C*>(record)->*M).empty(); };
  }
  return info;
}

// ---- internally tagged choices ----
// A std::variant of records read from {"<tag>": "<name>", fields...} or [name, fields...]: the
// alternative at the name's index is read from the other members (or elements). Name the variant
// records "variant Outcome::Scroll" so that their messages read "struct variant Outcome::Scroll".
template <class T>
void read_tagged_body(const TaggedVariant& tagged, T& out) {
  static constexpr auto rec = json_record(static_cast<const T*>(nullptr));
  read_record(rec.info(), tagged.body, &out, tagged.tag, tagged.body.kind() == Kind::array ? 1 : 0);
}

template <class... A>
void read_tagged(const Node& node, std::string_view expecting, std::string_view tag,
                 std::span<const std::string_view> names, std::variant<A...>& out) {
  TaggedVariant tagged = read_tagged(node, expecting, tag, names);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((tagged.index == I ? (read_tagged_body(tagged, out.template emplace<I>()), 0) : 0), ...);
  }(std::index_sequence_for<A...>{});
}

// {"<tag>": "<name of the alternative>", the alternative's fields in declaration order...}
template <class... A>
void write_tagged(Ordered& out, std::string_view tag, std::span<const std::string_view> names,
                  const std::variant<A...>& value) {
  Ordered fields;
  std::visit([&](const auto& alternative) { write_value(fields, alternative); }, value);
  out = Ordered::object();
  out[std::string(tag)] = std::string(names[value.index()]);
  for (auto& [key, item] : fields.items()) out[key] = std::move(item);
}

// ---- entry points ----

template <class T>
Result<T> read(const Node& node) {
  try {
    T out{};
    read_value(node, out);
    return out;
  } catch (ReadError& e) {
    return std::unexpected(std::move(e.message));
  } catch (const std::exception& e) {
    // A hand-written reader that misused a node: still an answer, never an escape.
    return std::unexpected(std::string(e.what()));
  }
}

template <class T>
Result<T> read(const Value& value) {
  return read<T>(Node(value));
}

// Reads a JSON text: syntax errors first, then the record rules with positions.
template <class T>
Result<T> read_text(std::string_view text) {
  auto doc = Document::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return read<T>((*doc)->root());
}

template <class T>
Ordered to_json(const T& value) {
  Ordered out;
  write_value(out, value);
  return out;
}

template <class T>
std::string to_text(const T& value) {
  return dump(to_json(value));
}

// One JSON argument of a command: the member `key` of `args` (anything but an object has no
// members). An optional argument that is absent or null is none; a required one that is absent
// fails with the missing-key text; a value that cannot be read fails with the reader's message;
// both inside "invalid args `key` for command `command`: ...". A call that carries raw bytes
// instead of JSON fails on its first JSON argument with invalid_args(key, command,
// bytes_payload(command, key)); the dispatcher checks that before calling this.
template <class T>
Result<T> read_arg(const Value& args, std::string_view command, std::string_view key) {
  const Value* value = find_arg(args, key);
  if constexpr (traits::optional<T>::value) {
    if (value == nullptr || value->is_null()) return T{};
  } else {
    if (value == nullptr) return std::unexpected(invalid_args(key, command, missing_required_key(command, key)));
  }
  Result<T> out = read<T>(*value);
  if (!out) return std::unexpected(invalid_args(key, command, out.error()));
  return out;
}

}  // namespace base::json
