#include "base/json/read.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/detail/doc.hpp"
#include "base/json/text.hpp"
#include "base/text/echo.hpp"

namespace base::json {

// ---- Node ----

Kind Node::kind() const noexcept {
  if (node_ != nullptr) return node_->kind;
  switch (value_->type()) {
    case Value::value_t::boolean: return Kind::boolean;
    case Value::value_t::number_unsigned: return Kind::unsigned_integer;
    case Value::value_t::number_integer:
      return value_->get<std::int64_t>() >= 0 ? Kind::unsigned_integer : Kind::signed_integer;
    case Value::value_t::number_float: return Kind::floating;
    case Value::value_t::string: return Kind::string;
    case Value::value_t::array: return Kind::array;
    case Value::value_t::object: return Kind::object;
    default: return Kind::null;
  }
}

Node Node::child(const Value& value) const noexcept {
  Node n(value);
  n.mode_ = mode_;
  return n;
}

Node Node::child(const detail::DocNode& node) const noexcept {
  Node n(*doc_, node);
  n.mode_ = mode_;
  return n;
}

Node Node::as_content() const noexcept {
  Node n = *this;
  n.mode_ = Mode::content;
  return n;
}

bool Node::is_number() const noexcept {
  Kind k = kind();
  return k == Kind::unsigned_integer || k == Kind::signed_integer || k == Kind::floating;
}

bool Node::boolean() const { return node_ != nullptr ? node_->boolean : value_->get<bool>(); }

std::uint64_t Node::unsigned_integer() const {
  if (node_ != nullptr) return node_->u;
  return value_->is_number_unsigned() ? value_->get<std::uint64_t>()
                                      : static_cast<std::uint64_t>(value_->get<std::int64_t>());
}

std::int64_t Node::signed_integer() const { return node_ != nullptr ? node_->i : value_->get<std::int64_t>(); }

double Node::floating() const { return node_ != nullptr ? node_->f : value_->get<double>(); }

std::string_view Node::string() const {
  if (node_ != nullptr) return node_->str;
  return value_->get_ref<const std::string&>();
}

std::size_t Node::size() const {
  if (node_ != nullptr) return node_->kind == Kind::array || node_->kind == Kind::object ? node_->count : 0;
  return value_->is_array() || value_->is_object() ? value_->size() : 0;
}

Node Node::element(std::size_t index) const {
  if (node_ != nullptr) {
    if (node_->kind != Kind::array || index >= node_->count) throw std::out_of_range("array index out of range");
    return child(node_->items()[index]);
  }
  return child(value_->at(index));
}

std::vector<Member> Node::members() const {
  std::vector<Member> out;
  if (node_ != nullptr) {
    if (node_->kind != Kind::object) return out;
    out.reserve(node_->count);
    for (std::uint32_t k = 0; k < node_->count; ++k) {
      const detail::DocMember& m = node_->members()[k];
      out.push_back(Member{m.key, child(m.value), m.colon, m.key_end});
    }
    return out;
  }
  if (!value_->is_object()) return out;
  out.reserve(value_->size());
  for (const auto& [key, value] : value_->items()) out.push_back(Member{key, child(value), 0, 0});
  return out;
}

std::optional<Node> Node::find(std::string_view key) const {
  if (node_ != nullptr) {
    if (node_->kind != Kind::object) return std::nullopt;
    for (std::uint32_t k = node_->count; k-- > 0;) {
      const detail::DocMember& m = node_->members()[k];
      if (m.key == key) return child(m.value);
    }
    return std::nullopt;
  }
  if (!value_->is_object()) return std::nullopt;
  auto it = value_->find(key);
  if (it == value_->end()) return std::nullopt;
  return child(*it);
}

Value Node::to_value() const { return node_ != nullptr ? detail::to_value(*node_) : *value_; }

std::string Node::describe() const {
  switch (kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer: return fmt::format("integer `{}`", unsigned_integer());
    case Kind::signed_integer: return fmt::format("integer `{}`", signed_integer());
    case Kind::floating: return fmt::format("floating point `{}`", format_float(floating()));
    case Kind::string: return "string " + quote(base::text::echo_input(string()));
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "null";
}

std::size_t Node::text_begin() const noexcept { return node_ != nullptr ? node_->begin : 0; }
std::size_t Node::text_end() const noexcept { return node_ != nullptr ? node_->end : 0; }

void Node::fail_at_offset(std::string message, std::size_t offset) const {
  if (mode_ == Mode::text) message += doc_->at(offset);
  throw ReadError{std::move(message)};
}

void Node::fail(std::string message) const { fail_at_offset(std::move(message), text_end()); }

void Node::fail_at_start(std::string message) const { fail_at_offset(std::move(message), text_begin()); }

void Node::fail_type(std::string_view expected) const {
  // The reader stops after a scalar it has read, and before the bracket of a container.
  Kind k = kind();
  std::string message = fmt::format("invalid type: {}, expected {}", describe(), expected);
  if (k == Kind::array || k == Kind::object) fail_at_start(std::move(message));
  fail(std::move(message));
}

void Node::fail_value(std::string_view expected) const {
  Kind k = kind();
  std::string message = fmt::format("invalid value: {}, expected {}", describe(), expected);
  if (k == Kind::array || k == Kind::object) fail_at_start(std::move(message));
  fail(std::move(message));
}

void Member::fail_key(std::string message) const { value.fail_at_offset(std::move(message), colon); }

// ---- Document ----

Result<std::unique_ptr<Document>> Document::parse(std::string_view text) {
  std::unique_ptr<Document> doc(new Document());
  doc->text_ = std::string(text);
  // Nodes take about as many bytes as the text of a structure-heavy line.
  doc->arena_ = std::make_unique<detail::DocArena>(text.size() + text.size() / 2);
  try {
    detail::DocNode root = detail::parse_document(doc->text_, *doc->arena_);
    doc->root_ = new (doc->arena_->allocate(sizeof(detail::DocNode))) detail::DocNode(root);
  } catch (ReadError& e) {
    return std::unexpected(std::move(e.message));
  }
  return doc;
}

Document::~Document() = default;

Node Document::root() const noexcept { return Node(*this, *root_); }

std::string Document::at(std::size_t offset) const { return detail::position_suffix(text_, offset); }

// ---- scalars ----

bool read_bool(const Node& node) {
  if (node.kind() != Kind::boolean) node.fail_type("a boolean");
  return node.boolean();
}

std::uint64_t read_unsigned(const Node& node, std::uint64_t max, std::string_view name) {
  switch (node.kind()) {
    case Kind::unsigned_integer: {
      std::uint64_t v = node.unsigned_integer();
      if (v > max) node.fail_value(name);
      return v;
    }
    case Kind::signed_integer: node.fail_value(name);
    default: node.fail_type(name);
  }
}

std::int64_t read_signed(const Node& node, std::int64_t min, std::int64_t max, std::string_view name) {
  switch (node.kind()) {
    case Kind::unsigned_integer: {
      std::uint64_t v = node.unsigned_integer();
      if (v > static_cast<std::uint64_t>(max)) node.fail_value(name);
      return static_cast<std::int64_t>(v);
    }
    case Kind::signed_integer: {
      std::int64_t v = node.signed_integer();
      if (v < min || v > max) node.fail_value(name);
      return v;
    }
    default: node.fail_type(name);
  }
}

double read_double(const Node& node, std::string_view name) {
  switch (node.kind()) {
    case Kind::unsigned_integer: return static_cast<double>(node.unsigned_integer());
    case Kind::signed_integer: return static_cast<double>(node.signed_integer());
    case Kind::floating: return node.floating();
    default: node.fail_type(name);
  }
}

std::string read_string(const Node& node) {
  if (node.kind() != Kind::string) node.fail_type("a string");
  return std::string(node.string());
}

std::size_t expect_array(const Node& node) {
  if (node.kind() != Kind::array) node.fail_type("a sequence");
  return node.size();
}

std::size_t expect_array(const Node& node, std::string_view expected) {
  if (node.kind() != Kind::array) node.fail_type(expected);
  return node.size();
}

void fail_too_short(const Node& node, std::size_t index, std::string_view expected) {
  node.fail(invalid_length(index, expected));
}

void check_not_longer(const Node& node, std::size_t count) {
  const std::size_t size = node.size();
  if (size <= count) return;
  // Text is read as it comes: the reader stops at the first element too many.
  if (node.from_text()) node.fail_at_offset("trailing characters", node.element(count).text_begin() + 1);
  if (node.is_content()) node.fail(invalid_length(size, fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s")));
  node.fail(invalid_length(size, "fewer elements in array"));
}

std::string array_of_length(std::size_t count) { return fmt::format("an array of length {}", count); }

std::string tuple_of_size(std::size_t count) { return fmt::format("a tuple of size {}", count); }

std::vector<Member> expect_object(const Node& node) {
  if (node.kind() != Kind::object) node.fail_type("a map");
  return node.members();
}

// ---- choices ----

namespace {

std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

Variant read_variant(const Node& node, std::span<const std::string_view> names) {
  switch (node.kind()) {
    case Kind::string: {
      auto index = index_of(names, node.string());
      if (!index) node.fail(unknown_variant(node.string(), names));
      return Variant{*index, std::nullopt, node};
    }
    case Kind::object: {
      std::vector<Member> members = node.members();
      if (!node.from_text()) {
        if (members.size() != 1) node.fail("invalid value: map, expected map with a single key");
      } else if (members.empty()) {
        node.fail("expected value");
      }
      const Member& m = members.front();
      auto index = index_of(names, m.key);
      // A choice's name is read on its own: the reader stops right after it.
      if (!index) m.value.fail_at_offset(unknown_variant(m.key, names), m.key_end);
      if (members.size() > 1) {
        // The reader stops at the comma after the first member.
        std::size_t at = m.value.text_end();
        std::string_view text = node.document()->text();
        while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' || text[at] == '\r')) ++at;
        node.fail_at_offset("expected value", at);
      }
      return Variant{*index, m.value, node};
    }
    default:
      if (node.from_text()) node.fail_at_offset("expected value", node.text_begin() + 1);
      node.fail_type("string or map");
  }
}

TaggedVariant read_tagged(const Node& node, std::string_view expecting, std::string_view tag,
                          std::span<const std::string_view> names) {
  auto name_of = [&](const Node& value) {
    if (value.kind() != Kind::string) value.fail_type("variant identifier");
    auto index = index_of(names, value.string());
    if (!index) value.fail(unknown_variant(value.string(), names));
    return *index;
  };
  std::size_t index = 0;
  switch (node.kind()) {
    case Kind::object: {
      std::optional<std::size_t> found;
      for (const Member& m : node.members()) {
        if (m.key != tag) continue;
        if (found) m.fail_key(duplicate_field(tag));
        found = name_of(m.value);
      }
      if (!found) node.fail(missing_field(tag));
      index = *found;
      break;
    }
    case Kind::array:
      if (node.size() == 0) node.fail(missing_field(tag));
      index = name_of(node.element(0));
      break;
    default: node.fail_type(expecting);
  }
  // The rest has been buffered by the reader before the variant is read.
  return TaggedVariant{index, node.as_content(), tag};
}

std::size_t read_unit_choice(const Node& node, std::span<const std::string_view> names) {
  Variant v = read_variant(node, names);
  if (v.payload && !v.payload->is_null()) v.payload->fail_type("unit");
  return v.index;
}

Node variant_payload(const Variant& variant, std::string_view kind) {
  if (!variant.payload) variant.source.fail(fmt::format("invalid type: unit variant, expected {} variant", kind));
  return *variant.payload;
}

// ---- messages ----

std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "nothing";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  const auto echoed = base::text::echo_input(name);
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", echoed);
  return fmt::format("unknown field `{}`, expected {}", echoed, one_of(expected));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  const auto echoed = base::text::echo_input(name);
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", echoed);
  return fmt::format("unknown variant `{}`, expected {}", echoed, one_of(expected));
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing_required_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

const Value* find_arg(const Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace base::json
