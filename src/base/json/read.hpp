#pragma once
// The reader core: a view of a JSON value (Node) that the record readers walk, and the reader's
// error texts.
//
// Two sources, one set of rules:
// - an already parsed generic Value (command arguments, frames): objects are visited in
//   ascending byte order of their keys, a key can occur only once (the parse kept the last, so a
//   key repeated in a command's argument text is not refused), messages carry no position;
// - a Document parsed from text (files, payload texts): objects are visited in document order,
//   a key given twice is still there (so a record refuses it as "duplicate field `x`"), and every
//   message ends with " at line L column C". A syntax error anywhere in the text is reported
//   before any reading starts.
//
// Readers signal failure by throwing ReadError; the entry points (base::json::read, read_text,
// read_arg in record.hpp) catch it and hand back the text. Hand-written readers call
// Node::fail... and never let ReadError out of the reading.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.hpp"

namespace base::json {

namespace detail {
struct DocNode;
class DocArena;
}

struct ReadError {
  std::string message;
};

enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

struct Member;

class Node {
 public:
  explicit Node(const Value& value) noexcept : value_(&value) {}
  Node(const Document& document, const detail::DocNode& node) noexcept
      : doc_(&document), node_(&node), mode_(Mode::text) {}

  Kind kind() const noexcept;
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_number() const noexcept;

  // Raw access; the caller has checked kind(). A non-negative signed integer of a Value counts as
  // unsigned.
  bool boolean() const;
  std::uint64_t unsigned_integer() const;
  std::int64_t signed_integer() const;
  double floating() const;
  std::string_view string() const;

  std::size_t size() const;  // elements of an array, members of an object, else 0
  Node element(std::size_t index) const;
  std::vector<Member> members() const;             // in visiting order (see above)
  std::optional<Node> find(std::string_view key) const;  // the last member with that key

  Value to_value() const;  // a generic copy (a key given twice keeps its last value)

  // How the reader names this value in its messages: null, boolean `true`, integer `5`,
  // floating point `1.5`, string "x", sequence, map.
  std::string describe() const;

  // Throws ReadError. fail() places a text source's position after this value (where the reader
  // stops after reading it), fail_at_start() before it.
  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void fail_at_start(std::string message) const;
  // "invalid type: <describe()>, expected <expected>"
  [[noreturn]] void fail_type(std::string_view expected) const;
  // "invalid value: <describe()>, expected <expected>"
  [[noreturn]] void fail_value(std::string_view expected) const;
  // Throws ReadError placed at a byte offset of the text (no position for a Value).
  [[noreturn]] void fail_at_offset(std::string message, std::size_t offset) const;
  std::size_t text_begin() const noexcept;  // offsets in the text; 0 for a Value
  std::size_t text_end() const noexcept;

  // Read as it comes from a text: positions in messages, a text's own forms of some failures.
  bool from_text() const noexcept { return mode_ == Mode::text; }
  // The same value read as buffered content (the body of an internally tagged choice): no
  // positions, document order kept, arrays too long fail with "... expected N elements in
  // sequence".
  Node as_content() const noexcept;
  bool is_content() const noexcept { return mode_ == Mode::content; }
  const Document* document() const noexcept { return doc_; }

 private:
  friend struct Member;
  friend class Document;
  enum class Mode : std::uint8_t { value, text, content };
  Node child(const Value& value) const noexcept;
  Node child(const detail::DocNode& node) const noexcept;
  const Value* value_ = nullptr;
  const Document* doc_ = nullptr;
  const detail::DocNode* node_ = nullptr;
  Mode mode_ = Mode::value;
};

struct Member {
  std::string_view key;
  Node value;
  // Throws ReadError placed where a record reader stands after the key (at its colon).
  [[noreturn]] void fail_key(std::string message) const;
  std::size_t colon = 0;    // text sources: offset of the colon after the key
  std::size_t key_end = 0;  // text sources: offset after the key's closing quote
};

// A JSON text parsed with the positions the reader needs for its messages. Nodes handed out
// point into the document: keep it alive (and in place) while they are used.
class Document {
 public:
  static Result<std::unique_ptr<Document>> parse(std::string_view text);
  ~Document();
  Node root() const noexcept;
  std::string_view text() const noexcept { return text_; }
  // The message suffix " at line L column C" for a byte offset.
  std::string at(std::size_t offset) const;

 private:
  Document() = default;
  std::string text_;
  std::unique_ptr<detail::DocArena> arena_;  // holds the nodes, which refer to text_
  const detail::DocNode* root_ = nullptr;    // in the arena
};

// ---- scalar readers (expectations as the reader names them) ----
bool read_bool(const Node& node);                                                   // "a boolean"
std::uint64_t read_unsigned(const Node& node, std::uint64_t max, std::string_view name);  // "u16"...
std::int64_t read_signed(const Node& node, std::int64_t min, std::int64_t max, std::string_view name);
double read_double(const Node& node, std::string_view name = "f64");  // integers are taken as their value
std::string read_string(const Node& node);                                          // "a string"
// Checks that the node is an array ("a sequence") / object ("a map") and returns its size.
std::size_t expect_array(const Node& node);
std::vector<Member> expect_object(const Node& node);
// Fixed-length arrays (records in array form, tuples "a tuple of size 2", arrays "an array of
// length 4"): the type check, the failure when element `index` is missing ("invalid length
// <index>, expected <expected>"), and the failure when elements remain after `count` ("invalid
// length N, expected fewer elements in array"; "trailing characters" in text).
std::size_t expect_array(const Node& node, std::string_view expected);
[[noreturn]] void fail_too_short(const Node& node, std::size_t index, std::string_view expected);
void check_not_longer(const Node& node, std::size_t count);
std::string array_of_length(std::size_t count);  // "an array of length 4"
std::string tuple_of_size(std::size_t count);    // "a tuple of size 2"

// ---- named choices ----
// A choice from a string ("x") or a one-key object ({"x": ...}). Failures: another JSON type
// (value: "invalid type: ..., expected string or map"; text: "expected value"), an object without
// exactly one key ("invalid value: map, expected map with a single key"), and an unknown name
// ("unknown variant `x`, expected `a` or `b`").
struct Variant {
  std::size_t index = 0;
  std::optional<Node> payload;  // the one-key object's value
  Node source;                  // the string or object read
};
Variant read_variant(const Node& node, std::span<const std::string_view> names);
// A choice without data: the object form must hold null ("invalid type: ..., expected unit").
std::size_t read_unit_choice(const Node& node, std::span<const std::string_view> names);
// An internally tagged choice: an object whose member `tag` names the variant and whose other
// members are the variant's fields, or an array of the name followed by the fields. Failures:
// no tag ("missing field `tag`"), the tag twice ("duplicate field `tag`"), a name that is not a
// string ("invalid type: ..., expected variant identifier"), an unknown name, and any other JSON
// type ("invalid type: ..., expected <expecting>", e.g. "internally tagged enum Outcome").
// `body` is the object or array, to be read as content (read_tagged_body in record.hpp).
struct TaggedVariant {
  std::size_t index = 0;
  Node body;
  std::string_view tag;
};
TaggedVariant read_tagged(const Node& node, std::string_view expecting, std::string_view tag,
                          std::span<const std::string_view> names);

// The data of a choice that carries one value; a bare name fails with
// "invalid type: unit variant, expected newtype variant" (kind: "newtype", "struct", "tuple").
Node variant_payload(const Variant& variant, std::string_view kind = "newtype");

// ---- message texts shared by every reader ----
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);
std::string missing_field(std::string_view name);    // "missing field `x`"
std::string duplicate_field(std::string_view name);  // "duplicate field `x`"
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
std::string invalid_length(std::size_t length, std::string_view expected);  // "invalid length 2, expected ..."

// ---- command arguments ----
// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);
// "command {command} missing required key {key}"
std::string missing_required_key(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload(std::string_view command, std::string_view key);
// The argument stored under `key` (nothing when absent or when `args` is not an object).
const Value* find_arg(const Value& args, std::string_view key);

}  // namespace base::json
