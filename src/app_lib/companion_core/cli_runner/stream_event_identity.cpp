#include "app_lib/companion_core/cli_runner/stream_event_identity.hpp"

namespace app_lib::companion_core::cli_runner::stream_event_identity {

namespace {

const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool is_type(const Value& v, std::string_view type) {
  const Value* t = member(v, "type");
  return t && t->is_string() && t->get_ref<const std::string&>() == type;
}

}  // namespace

std::optional<std::string> stream_item_id(const StreamTextState& state) {
  if (!state.message_id || state.message_id->empty() || !state.index_known || !state.block_is_text) return std::nullopt;
  return *state.message_id + ":" + std::to_string(state.block_index);
}

std::optional<std::string> delta_text(const Value& event) {
  if (const Value* delta = member(event, "delta")) {
    if (const Value* text = member(*delta, "text"); text && text->is_string()) return text->get<std::string>();
  }
  if (const Value* text = member(event, "text"); text && text->is_string()) return text->get<std::string>();
  return std::nullopt;
}

bool has_text_block(const Value& content) {
  if (!content.is_array()) return false;
  for (const auto& block : content)
    if (is_type(block, "text")) return true;
  return false;
}

std::optional<Value> accumulate_stream_text(StreamTextState& state, const Value& line) {
  if (is_type(line, "assistant")) {
    state.text.clear();
    return std::nullopt;
  }
  if (!is_type(line, "stream_event")) return std::nullopt;
  static const Value kEmpty = Value::object();
  const Value* inner = member(line, "event");
  if (!inner) inner = member(line, "stream_event");
  if (!inner) inner = &kEmpty;
  if (is_type(*inner, "message_start")) {
    state.message_id.reset();
    if (const Value* message = member(*inner, "message")) {
      if (const Value* id = member(*message, "id"); id && id->is_string()) state.message_id = id->get<std::string>();
    }
    state.index_known = false;
    state.text.clear();
    state.block_is_text = false;
  } else if (is_type(*inner, "content_block_start")) {
    const Value* index = member(*inner, "index");
    if (index && index->is_number_unsigned()) {
      state.index_known = true;
      state.block_index = index->get<std::uint64_t>();
    } else if (index && index->is_number_integer() && index->get<std::int64_t>() >= 0) {
      state.index_known = true;
      state.block_index = static_cast<std::uint64_t>(index->get<std::int64_t>());
    } else {
      state.index_known = false;
    }
    const Value* block = member(*inner, "content_block");
    state.block_is_text = block && is_type(*block, "text");
    state.text.clear();
  } else if (is_type(*inner, "content_block_delta")) {
    auto text = delta_text(*inner);
    if (!text || text->empty()) return std::nullopt;
    state.text += *text;
    Value partial = Value::object();
    partial["type"] = "assistant";
    partial["_streaming"] = true;
    partial["message"] = Value{{"content", Value::array({Value{{"type", "text"}, {"text", state.text}}})}};
    if (auto id = stream_item_id(state)) partial["item_id"] = *id;
    return partial;
  }
  return std::nullopt;
}

Value stamp_assistant_identity(const StreamTextState& state, Value line) {
  if (line.is_object()) line.erase("session_id");
  if (!is_type(line, "assistant")) return line;
  const Value* message = member(line, "message");
  const Value* id = message ? member(*message, "id") : nullptr;
  if (id && id->is_string()) {
    if (!state.message_id || *state.message_id != id->get_ref<const std::string&>()) return line;
  } else if (state.message_id) {
    return line;
  }
  const Value* content = message ? member(*message, "content") : nullptr;
  if (content && has_text_block(*content)) {
    if (auto item = stream_item_id(state)) line["item_id"] = *item;
  }
  return line;
}

}  // namespace app_lib::companion_core::cli_runner::stream_event_identity
