#include "app_lib/companion_core/cli_runner/frames.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "base/log.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::cli_runner {

namespace {

std::string frames_text_or_empty(const Value& data, std::string_view key) {
  if (!data.is_object()) return {};
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool frames_flag_true(const Value& data, std::string_view key) {
  if (!data.is_object()) return false;
  auto it = data.find(key);
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

Value frames_frame(std::string_view type, Value data) { return Value{{"type", type}, {"data", std::move(data)}}; }

std::string frames_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

namespace lifecycle {

Value build_execution_completed_frame(std::string execution_id, std::string cli_session_id, Value usage,
                                      double cost_usd) {
  Value data = Value::object();
  data["execution_id"] = std::move(execution_id);
  data["cli_session_id"] = std::move(cli_session_id);
  data["usage"] = std::move(usage);
  data["cost_usd"] = std::isfinite(cost_usd) ? Value(cost_usd) : Value(nullptr);
  return frames_frame("execution.completed", std::move(data));
}

Value build_execution_failed_frame(std::string execution_id, std::string error, std::string error_kind) {
  return frames_frame("execution.failed", Value{{"execution_id", std::move(execution_id)},
                                                {"error", std::move(error)},
                                                {"error_kind", std::move(error_kind)}});
}

Value build_status_frame(const std::string& execution_id, const std::string& agent_key,
                         const std::deque<QueuedTurn>& queue) {
  for (const auto& turn : queue) {
    if (turn.execution_id && *turn.execution_id == execution_id)
      return frames_frame("execution.queued", Value{{"execution_id", execution_id}});
  }
  return build_running_status_frame(execution_id, agent_key);
}

}  // namespace lifecycle

Value build_accepted_frame(const Value& data, const std::string& execution_id,
                           const std::optional<std::string>& session_id) {
  Value out = Value::object();
  out["execution_id"] = execution_id;
  out["agent_key"] = frames_text_or_empty(data, "agent_key");
  out["cli_session_id"] = session_id ? *session_id : frames_text_or_empty(data, "cli_session_id");
  out["project_id"] = frames_text_or_empty(data, "project_id");
  if (frames_flag_true(data, "_korvel_resume_fallback")) out["resume_fallback"] = true;
  return frames_frame("execution.accepted", std::move(out));
}

Value build_prompt_delivered_frame(const Value& data, const std::string& execution_id, const std::string& session_id) {
  std::string identity;
  if (data.is_object()) {
    auto it = data.find("prompt_delivery_identity");
    if (it == data.end()) it = data.find("delivery_identity");
    if (it != data.end() && it->is_string()) identity = it->get<std::string>();
  }
  if (identity.empty()) identity = "execution:" + execution_id;
  Value out = Value::object();
  out["execution_id"] = execution_id;
  out["client_request_id"] = frames_text_or_empty(data, "client_request_id");
  out["adapter_type"] = frames_text_or_empty(data, "adapter_type");
  out["delivery_identity"] = std::move(identity);
  out["cli_session_id"] = session_id;
  if (frames_flag_true(data, "_korvel_resume_fallback")) out["resume_fallback"] = true;
  return frames_frame("execution.prompt_delivered", std::move(out));
}

Value build_running_status_frame(const std::string& execution_id, const std::string& agent_key) {
  return frames_frame("execution.status",
                      Value{{"execution_id", execution_id}, {"agent_key", agent_key}, {"status", "running"}});
}

Value PromptDeliveryStore::record(const Value& data, const std::string& execution_id, const std::string& session_id) {
  std::lock_guard lock(mutex_);
  if (auto it = frames_.find(execution_id); it != frames_.end()) return it->second;
  Value frame = build_prompt_delivered_frame(data, execution_id, session_id);
  order_.push_back(execution_id);
  frames_[execution_id] = frame;
  while (frames_.size() > kMaxFrames) {
    frames_.erase(order_.front());
    order_.pop_front();
  }
  return frame;
}

std::optional<Value> PromptDeliveryStore::find(const std::string& execution_id) {
  std::lock_guard lock(mutex_);
  auto it = frames_.find(execution_id);
  if (it == frames_.end()) return std::nullopt;
  return it->second;
}

void PromptDeliveryStore::forget(const std::string& execution_id) {
  std::lock_guard lock(mutex_);
  if (frames_.erase(execution_id) == 0) return;
  std::erase(order_, execution_id);
}

namespace prewarm_receipt {

Value build_prewarmed_frame(const Value& data, const std::string& cli_session_id) {
  static constexpr std::array<std::string_view, 10> kCopied = {
      "prewarm_key", "runtime_storage_key", "project_id", "space_id", "agent_key",
      "surface",     "adapter_type",        "runtime_source", "model", "cli_login_id"};
  Value out = Value::object();
  for (auto key : kCopied) {
    Value copied = nullptr;
    if (data.is_object()) {
      auto it = data.find(key);
      if (it != data.end()) copied = *it;
    }
    out[std::string(key)] = std::move(copied);
  }
  out["cli_session_id"] = cli_session_id;
  out["runtime_ready"] = frames_flag_true(data, "runtime_ready");
  return frames_frame("runtime.prewarmed", std::move(out));
}

}  // namespace prewarm_receipt

std::string build_user_line(const Value& content) {
  Value line = Value{{"type", "user"}, {"message", Value{{"role", "user"}, {"content", content}}}};
  return line.dump(-1, ' ', false, Value::error_handler_t::replace) + "\n";
}

bool session_latency_enabled() {
  const char* value = std::getenv("KORVEL_SESSION_LATENCY_TRACE");
  if (value == nullptr) value = std::getenv("KORVEL_EXECUTION_TRACE");
  if (value == nullptr) return false;
  const std::string lowered = frames_ascii_lower(value);
  return lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on";
}

Value redact_trace_value(std::string_view key, const Value& value) {
  static constexpr std::array<std::string_view, 7> kSecretWords = {"api_key", "authorization", "message", "password",
                                                                   "prompt",  "secret",        "token"};
  const std::string lowered = frames_ascii_lower(key);
  for (auto word : kSecretWords) {
    if (lowered.find(word) == std::string::npos) continue;
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return value;
    return "[redacted]";
  }
  if (value.is_array()) {
    Value out = Value::array();
    for (const auto& element : value) out.push_back(redact_trace_value(key, element));
    return out;
  }
  if (value.is_object()) {
    Value out = Value::object();
    for (const auto& [member, inner] : value.items()) out[member] = redact_trace_value(member, inner);
    return out;
  }
  return value;
}

Value session_latency_record(std::string_view event, const Value& fields, double ts) {
  Value record = Value::object();
  record["event"] = event;
  record["ts"] = ts;
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) record[key] = redact_trace_value(key, value);
  }
  return record;
}

void trace_session_latency(std::string_view event, Value fields) {
  if (!session_latency_enabled() || !base::log::enabled(base::log::Level::Info, kRunnerTarget)) return;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  const double ts = millis < 0 ? 0.0 : static_cast<double>(millis) / 1000.0;
  base::log::info(kRunnerTarget, "session_latency {}",
                  session_latency_record(event, fields, ts).dump(-1, ' ', false, Value::error_handler_t::replace));
}

namespace lifecycle {

namespace {
std::size_t frames_char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}
}  // namespace

void append_trimmed_line(std::string& buffer, std::string_view piece) {
  const auto trimmed = base::text::trim_white_space(piece);
  if (trimmed.empty()) return;
  if (!buffer.empty()) buffer.push_back('\n');
  buffer.append(trimmed);
}

void collect_turn_text(std::string& buffer, const Value& event) {
  if (!event.is_object()) return;
  if (auto streaming = event.find("_streaming"); streaming != event.end() && *streaming == true) return;
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return;
  const auto& name = type->get_ref<const std::string&>();
  if (name == "assistant") {
    const Value* content = nullptr;
    if (auto message = event.find("message"); message != event.end() && message->is_object()) {
      if (auto it = message->find("content"); it != message->end()) content = &*it;
    }
    if (!content) return;
    if (content->is_string()) {
      append_trimmed_line(buffer, content->get_ref<const std::string&>());
    } else if (content->is_array()) {
      for (const auto& block : *content) {
        if (!block.is_object()) continue;
        auto kind = block.find("type");
        auto text = block.find("text");
        if (kind != block.end() && *kind == "text" && text != block.end() && text->is_string())
          append_trimmed_line(buffer, text->get_ref<const std::string&>());
      }
    }
  } else if (name == "text") {
    if (auto part = event.find("part"); part != event.end() && part->is_object()) {
      if (auto text = part->find("text"); text != part->end() && text->is_string())
        append_trimmed_line(buffer, text->get_ref<const std::string&>());
    }
  } else if (name == "result") {
    if (auto result = event.find("result"); result != event.end() && result->is_string())
      append_trimmed_line(buffer, result->get_ref<const std::string&>());
  }
}

bool capture_turn_event(TurnCapture& capture, const Value& event) {
  std::lock_guard lock(capture.mutex);
  if (!capture.armed) return false;
  if (!capture.overflowed) {
    collect_turn_text(capture.text, event);
    if (capture.limit && frames_char_count(capture.text) > *capture.limit) {
      capture.text.clear();
      capture.overflowed = true;
    }
  }
  if (event.is_object()) {
    auto type = event.find("type");
    if (type != event.end() && *type == "result") {
      auto is_error = event.find("is_error");
      capture.is_error = is_error != event.end() && is_error->is_boolean() && is_error->get<bool>();
      capture.armed = false;
      capture.finished = true;
    }
  }
  return true;
}

}  // namespace lifecycle

}  // namespace app_lib::companion_core::cli_runner
