#include "app_lib/companion_core/cli_runner/native_children.hpp"

#include <algorithm>

#include "base/text/utf8.hpp"

namespace app_lib::companion_core::cli_runner::native_children {

void native_event_contract_json(Value& event, const std::optional<std::string>& native_run_id,
                                const std::string& run_identity_source, bool run_started,
                                const std::optional<std::string>& model) {
  if (!event.is_object()) return;
  std::string correlation = "unavailable";
  if (auto it = event.find("provider"); it != event.end() && it->is_string()) {
    if (*it == "opencode") correlation = "provider_message";
    else if (*it == "codex") correlation = "provider_turn";
  }
  event["native_event_contract"] = 1;
  event["native_capabilities"] = Value{{"run_correlation", correlation},
                                       {"release", "unverified"},
                                       {"resume_after_release", "unverified"},
                                       {"capacity_accounting", "unverified"}};
  event["occupancy"] = Value{{"state", "unknown"}, {"scope", "provider_runtime"}, {"evidence", "unavailable"}};
  if (native_run_id && !native_run_id->empty() && native_run_id->size() <= 255) {
    event["native_run_id"] = *native_run_id;
    event["run_identity_source"] = run_identity_source;
    if (run_started) event["run_started"] = true;
  }
  if (model && !model->empty() && model->size() <= 255) {
    event["model"] = *model;
    event["model_source"] = "observed";
  }
}

std::string first_identity_for_native_id(std::map<std::string, std::string>& table, const std::string& native_id,
                                         const std::string& candidate) {
  if (native_id.empty()) return candidate;
  if (auto it = table.find(native_id); it != table.end()) return it->second;
  if (candidate.empty()) return candidate;
  table.emplace(native_id, candidate);
  return candidate;
}

std::size_t char_count(const std::string& text) { return base::text::char_count(text); }

std::string first_chars(const std::string& text, std::size_t count) {
  return std::string(base::text::first_chars(text, count));
}

namespace {

std::string joined_text(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string joined;
  for (const auto& [id, text] : parts) joined += text;
  return first_chars(joined, MessageBuffer::kMaxChars);
}

void forget(MessageBuffer& buffer, const MessageBuffer::Key& key) {
  buffer.items.erase(key);
  buffer.last_flush.erase(key);
  buffer.pending.erase(key);
}

}  // namespace

std::optional<std::string> upsert_native_child(MessageBuffer& buffer, MessageBuffer::TimePoint now,
                                               const std::string& native_id, const std::string& item_id,
                                               const std::string& part_id, const std::string& fragment, bool append) {
  const MessageBuffer::Key key{native_id, item_id};
  if (!buffer.items.contains(key)) {
    if (buffer.order.size() >= MessageBuffer::kMaxKeys) {
      const MessageBuffer::Key oldest = buffer.order.front();
      buffer.order.pop_front();
      forget(buffer, oldest);
    }
    buffer.order.push_back(key);
  }
  auto& parts = buffer.items[key];
  auto part = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.first == part_id; });
  if (part == parts.end()) {
    if (parts.size() >= MessageBuffer::kMaxParts) return std::nullopt;
    parts.emplace_back(part_id, std::string());
    part = std::prev(parts.end());
  }
  std::size_t others = 0;
  for (const auto& p : parts)
    if (&p != &*part) others += char_count(p.second);
  std::size_t own = 0;
  if (append) own = char_count(part->second);
  else part->second.clear();
  const std::size_t used = others + own;
  const std::size_t allowed = used >= MessageBuffer::kMaxChars ? 0 : MessageBuffer::kMaxChars - used;
  part->second += first_chars(fragment, allowed);
  buffer.pending.insert(key);
  if (auto it = buffer.last_flush.find(key); it != buffer.last_flush.end() && now - it->second < buffer.flush_interval)
    return std::nullopt;
  std::string joined = joined_text(parts);
  if (joined.empty()) return std::nullopt;
  buffer.last_flush[key] = now;
  buffer.pending.erase(key);
  return joined;
}

std::vector<Value> append_child_message(MessageBuffer& buffer, MessageBuffer::TimePoint now, const std::string& native_id) {
  std::vector<Value> messages;
  for (const auto& key : buffer.order) {
    if (key.first != native_id) continue;
    if (buffer.pending.erase(key) == 0) continue;
    buffer.last_flush[key] = now;
    auto it = buffer.items.find(key);
    std::string text = it == buffer.items.end() ? std::string() : joined_text(it->second);
    if (!text.empty())
      messages.push_back(Value{{"id", key.second}, {"role", "assistant"}, {"text", std::move(text)}, {"final", true}});
  }
  return messages;
}

void remove_native_child(MessageBuffer& buffer, const std::string& native_id, const std::string& item_id) {
  const MessageBuffer::Key key{native_id, item_id};
  forget(buffer, key);
  buffer.order.erase(std::remove(buffer.order.begin(), buffer.order.end(), key), buffer.order.end());
}

}  // namespace app_lib::companion_core::cli_runner::native_children
