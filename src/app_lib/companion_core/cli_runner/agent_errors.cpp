#include "app_lib/companion_core/cli_runner/agent_errors.hpp"

#include <array>
#include <vector>

#include <unicode/unistr.h>

#include "base/text/utf8.hpp"

namespace app_lib::companion_core::cli_runner {

namespace {

struct PhraseRow {
  std::vector<std::string_view> phrases;
  std::string_view kind;
};

std::string errors_lower(std::string_view text) {
  std::string out;
  const std::string valid = base::text::decode_utf8_lossy(text);
  icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

bool errors_contains_any(std::string_view text, const std::vector<std::string_view>& phrases) {
  for (auto phrase : phrases)
    if (text.find(phrase) != std::string_view::npos) return true;
  return false;
}

bool errors_blank(std::string_view text) { return base::text::trim_white_space(text).empty(); }

const std::string* errors_text(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

bool contains_status_phrase(std::string_view text, std::string_view phrase) {
  for (auto at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + 1)) {
    const auto end = at + phrase.size();
    if (end == text.size() || text[end] < '0' || text[end] > '9') return true;
  }
  return false;
}

std::string_view classify_cli_error(std::string_view raw) {
  static const std::array<PhraseRow, 2> kFirst = {{
      {{"context_length_exceeded", "context_window_exceeded", "contextwindowexceeded", "contextoverflowerror",
        "maximum context length", "prompt is too long", "prompt too long", "exceeds the context window",
        "exceeds the model context window", "exceeded the context window"},
       "context_window_exceeded"},
      {{"invalid api key", "unauthorized", "401 unauthorized", "status: 401"}, "auth_required"},
  }};
  static const std::array<PhraseRow, 5> kLater = {{
      {{"authentication_error", "failed to authenticate", "no api key", "missing api key", "token_expired",
        "token expired", "token has expired", "re-authenticate", "not logged in", "log out and sign in",
        "please sign in again"},
       "auth_required"},
      {{"rate limit", "rate_limit", "429", "session limit", "usage limit", "overloaded", "529"}, "rate_limit"},
      {{"fatal process oom", "failed to reserve virtual memory"}, "resource_exhausted"},
      {{"no payment method"}, "payment_required"},
      {{"selected model", "model not found", "provider not found", "does not support", "not supported"},
       "model_invalid"},
  }};
  const std::string text = errors_lower(raw);
  for (const auto& row : kFirst)
    if (errors_contains_any(text, row.phrases)) return row.kind;
  if (contains_status_phrase(text, "api error: 401") || contains_status_phrase(text, "api error 401"))
    return "auth_required";
  for (const auto& row : kLater)
    if (errors_contains_any(text, row.phrases)) return row.kind;
  if (text.find("plan") != std::string::npos &&
      (text.find("upgrade") != std::string::npos || text.find("tier") != std::string::npos))
    return "plan_tier";
  return "unknown";
}

std::string extract_result_error(const Value& event) {
  if (!event.is_object()) return "Unknown error";
  if (const auto* error = errors_text(event, "error")) return *error;
  if (auto it = event.find("error"); it != event.end()) {
    if (const auto* message = errors_text(*it, "message")) return *message;
  }
  const auto* result = errors_text(event, "result");
  if (auto errors = event.find("errors"); errors != event.end() && errors->is_array()) {
    std::vector<std::string> list;
    auto add = [&](const std::string& text) {
      if (errors_blank(text)) return;
      for (const auto& seen : list)
        if (seen == text) return;
      list.push_back(text);
    };
    if (result) add(*result);
    for (const auto& element : *errors) {
      if (element.is_string()) add(element.get_ref<const std::string&>());
      else if (const auto* message = errors_text(element, "message")) add(*message);
    }
    if (!list.empty()) {
      std::string joined = list.front();
      for (std::size_t i = 1; i < list.size(); ++i) joined += " | " + list[i];
      return joined;
    }
  }
  if (result && !errors_blank(*result)) return *result;
  if (auto message = event.find("message"); message != event.end()) {
    if (const auto* content = errors_text(*message, "content")) return *content;
  }
  std::string status;
  if (auto it = event.find("api_error_status"); it != event.end() && it->is_number_integer()) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      status = "Claude API error " + std::to_string(it->get<std::int64_t>());
  }
  const auto* subtype = errors_text(event, "subtype");
  if (!status.empty() && subtype) return status + ": " + *subtype;
  if (!status.empty()) return status;
  if (subtype) return *subtype;
  return "Unknown error";
}

bool is_progress_event(ProgressTracker& tracker, const std::string& execution_id, const Value& event) {
  static constexpr std::array<std::string_view, 19> kProgressTypes = {
      "text",           "tool",           "tool_use",         "assistant",          "tool_call",
      "reasoning",      "step_finish",    "tool_result",      "item.started",       "question.asked",
      "item.completed", "native_question", "control_request", "__turn_activity",    "__native_question",
      "__native_ask_user", "dynamic_tool_call", "__native_input_taken", "__native_permission_rejected"};
  if (tracker.execution_id != execution_id) {
    tracker.execution_id = execution_id;
    tracker.saw_progress = false;
  }
  bool counts = false;
  if (const auto* type = errors_text(event, "type")) {
    for (auto known : kProgressTypes)
      if (*type == known) counts = true;
  }
  if (!counts && event.is_object()) {
    if (auto inner = event.find("event"); inner != event.end()) {
      if (const auto* type = errors_text(*inner, "type"))
        counts = *type == "content_block_start" || *type == "content_block_delta";
    }
  }
  if (counts) tracker.saw_progress = true;
  return counts;
}

}  // namespace app_lib::companion_core::cli_runner
