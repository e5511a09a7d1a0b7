#include "app_lib/companion_core/cli_runner/stdout_reader_lines.hpp"

#include <array>
#include <limits>

#include <unicode/unistr.h>

#include "base/text/utf8.hpp"
#include "app_lib/companion_core/cli_runner/agent_errors.hpp"

namespace app_lib::companion_core::cli_runner::stdout_reader {

namespace {

const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool str_is(const Value* v, std::string_view text) {
  return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

bool is_type(const Value& line, std::string_view type) { return str_is(member(line, "type"), type); }

bool bool_true(const Value* v) { return v && v->is_boolean() && v->get<bool>(); }

// Top-level unless `parent_tool_use_id` is present and not null.
bool top_level(const Value& line) {
  const Value* parent = member(line, "parent_tool_use_id");
  return !parent || parent->is_null();
}

bool parent_is_string(const Value& line) {
  const Value* parent = member(line, "parent_tool_use_id");
  return parent && parent->is_string();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

}  // namespace

std::optional<std::uint64_t> non_negative(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::string result_error_kind(const Value& line, std::string_view error_text) {
  if (auto status = non_negative(line, "api_error_status"); status && *status == 401) return "auth_required";
  if (const Value* error = member(line, "error"); error && str_is(member(*error, "type"), "authentication_error"))
    return "auth_required";
  return std::string(classify_cli_error(error_text));
}

std::optional<std::string> tool_rejection_warning(const Value& line) {
  static constexpr std::array<std::string_view, 6> kPhrases = {"user rejected",  "permission denied",
                                                               "tool call was rejected", "not permitted",
                                                               "access denied", "operation not allowed"};
  if (!is_type(line, "tool_result")) return std::nullopt;
  const Value* content = member(line, "content");
  if (!content || !content->is_array()) return std::nullopt;
  for (const auto& element : *content) {
    const Value* text = member(element, "text");
    if (!text || !text->is_string()) continue;
    const auto& original = text->get_ref<const std::string&>();
    const std::string lowered = unicode_lower(original);
    bool hit = false;
    for (auto phrase : kPhrases) hit = hit || lowered.find(phrase) != std::string::npos;
    if (!hit) continue;
    std::size_t pos = 0;
    std::size_t chars = 0;
    while (pos < original.size() && chars < 200) {
      base::text::next_code_point(original, pos);
      ++chars;
    }
    if (pos >= original.size()) return "Tool call rejected: " + original;
    return "Tool call rejected: " + original.substr(0, pos) + "...";
  }
  return std::nullopt;
}

bool has_visible_text(const Value& content) {
  if (!content.is_array()) return false;
  for (const auto& block : content) {
    if (!is_type(block, "text")) continue;
    const Value* text = member(block, "text");
    if (text && text->is_string() && !base::text::trim_white_space(text->get_ref<const std::string&>()).empty())
      return true;
  }
  return false;
}

std::optional<std::string> replayed_user_uuid(const Value& line) {
  if (!is_type(line, "user") || !bool_true(member(line, "isReplay"))) return std::nullopt;
  const Value* uuid = member(line, "uuid");
  if (!uuid || !uuid->is_string()) return std::nullopt;
  return uuid->get<std::string>();
}

std::string message_text(const Value& line) {
  const Value* message = member(line, "message");
  const Value* content = message ? member(*message, "content") : nullptr;
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  std::string out;
  if (content->is_array()) {
    bool first = true;
    for (const auto& element : *content) {
      const Value* text = member(element, "text");
      if (!text || !text->is_string()) continue;
      if (!first) out += '\n';
      out += text->get_ref<const std::string&>();
      first = false;
    }
  }
  return out;
}

void note_compact_capability(Value& metadata, const Value& line) {
  if (!metadata.is_object() || !top_level(line) || !is_type(line, "system") ||
      !str_is(member(line, "subtype"), "init"))
    return;
  bool capable = false;
  if (const Value* commands = member(line, "slash_commands"); commands && commands->is_array()) {
    for (const auto& c : *commands) capable = capable || (c.is_string() && c.get_ref<const std::string&>() == "compact");
  }
  metadata["_korvel_claude_compact_capable"] = capable;
}

IdleCompactionOutcome idle_compaction_outcome(Value& metadata, const Value& line) {
  if (!metadata.is_object() || !top_level(line)) return CompactionPending{};
  if (is_type(line, "system") && str_is(member(line, "subtype"), "compact_boundary")) {
    metadata["_korvel_claude_compact_boundary"] = true;
    return CompactionPending{};
  }
  if (!is_type(line, "result")) return CompactionPending{};
  metadata["_korvel_claude_compact_generation"] = nullptr;
  if (bool_true(member(line, "is_error"))) return CompactionFailed{std::string(kIdleCompactionFailed)};
  if (bool_true(member(metadata, "_korvel_claude_compact_boundary"))) return CompactionCompleted{};
  return CompactionFailed{std::string(kNoCompactionBoundary)};
}

void track_turn_notifications(Value& metadata, const Value& line) {
  if (!metadata.is_object() || parent_is_string(line)) return;
  const std::uint64_t n = non_negative(metadata, "_native_turn_notifications").value_or(0);
  const Value* type = member(line, "type");
  if (!type || !type->is_string()) return;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "user") {
    const std::string text = message_text(line);
    if (base::text::trim_white_space_start(text).starts_with("<task-notification>"))
      metadata["_native_turn_notifications"] = n + 1;
  } else if (t == "system") {
    if (str_is(member(line, "subtype"), "task_notification")) metadata["_native_turn_notifications"] = n + 1;
  } else if (t == "assistant" || t == "stream_event") {
    if (!metadata.contains("_native_turn_covered")) metadata["_native_turn_covered"] = n;
  } else if (t == "result") {
    std::optional<std::uint64_t> covered = non_negative(metadata, "_native_turn_covered");
    metadata.erase("_native_turn_covered");
    metadata["_native_turn_notifications"] = covered ? (*covered > n ? 0 : n - *covered) : 0;
    metadata.erase("_native_control_turn");
  }
}

bool is_unsolicited_output(const Value& line, const UnsolicitedInputs& inputs) {
  if (!inputs.idle_unclaimed_not_prewarm || !inputs.execution_claimed || !inputs.notifications_pending ||
      inputs.control_turn)
    return false;
  if (parent_is_string(line)) return false;
  return is_type(line, "stream_event") || is_type(line, "assistant");
}

bool observe_context_usage(ContextUsageTracker& tracker, const std::string& execution_id, const Value& line) {
  if (!top_level(line)) return false;
  if (execution_id != tracker.execution_id) {
    tracker.execution_id = execution_id;
    tracker.used_tokens.reset();
    tracker.model.reset();
  }
  if (is_type(line, "system") && str_is(member(line, "subtype"), "compact_boundary")) {
    tracker.used_tokens.reset();
    tracker.model.reset();
    return true;
  }
  if (!is_type(line, "assistant")) return false;
  const Value* message = member(line, "message");
  const Value* usage = message ? member(*message, "usage") : nullptr;
  if (!usage) return false;
  const Value* model = member(*message, "model");
  tracker.model = model && model->is_string() ? std::optional<std::string>(model->get<std::string>()) : std::nullopt;
  auto input = non_negative(*usage, "input_tokens");
  if (!input) {
    tracker.used_tokens.reset();
  } else {
    std::uint64_t total = *input;
    total = saturating_add(total, non_negative(*usage, "cache_read_input_tokens").value_or(0));
    total = saturating_add(total, non_negative(*usage, "cache_creation_input_tokens").value_or(0));
    tracker.used_tokens = total;
  }
  return false;
}

Value normalize_usage(const Value* usage) {
  if (usage && !usage->is_object()) return Value::object();
  Value out = usage ? *usage : Value::object();
  std::uint64_t total = non_negative(out, "input_tokens").value_or(0);
  total = saturating_add(total, non_negative(out, "cache_read_input_tokens").value_or(0));
  total = saturating_add(total, non_negative(out, "cache_creation_input_tokens").value_or(0));
  out["input_tokens"] = total;
  return out;
}

std::optional<std::string> result_model(const std::optional<std::string>& tracker_model, const Value& result) {
  if (tracker_model && !tracker_model->empty() && !tracker_model->starts_with("<")) return tracker_model;
  const Value* usage = member(result, "modelUsage");
  if (usage && usage->is_object() && usage->size() == 1) return usage->begin().key();
  return std::nullopt;
}

void add_context_usage(const ContextUsageTracker& tracker, const Value& result, Value& usage) {
  if (!usage.is_object()) return;
  usage["context_used_tokens"] = tracker.used_tokens ? Value(*tracker.used_tokens) : Value(nullptr);
  std::optional<std::string> model = tracker.model;
  if (!model) {
    if (const Value* m = member(usage, "model"); m && m->is_string()) model = m->get<std::string>();
  }
  Value window = nullptr;
  const Value* model_usage = member(result, "modelUsage");
  if (model_usage && model_usage->is_object()) {
    const Value* entry = model ? member(*model_usage, *model) : nullptr;
    if (!entry && model_usage->size() == 1) entry = &*model_usage->begin();
    if (entry) {
      auto w = non_negative(*entry, "contextWindow");
      if (w && *w > 0) window = *w;
    }
  }
  usage["context_window_max"] = window;
}

}  // namespace app_lib::companion_core::cli_runner::stdout_reader
