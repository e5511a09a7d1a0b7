#include "app_lib/companion_core/cli_runner/start_data.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "app_lib/companion_core/message_router_support.hpp"

namespace app_lib::companion_core::cli_runner {

namespace {

constexpr std::array<std::string_view, 20> kSignatureKeys = {
    "task_worker", "adapter_type", "cli_login_id", "conversation_id", "cwd",
    "directories", "env_vars", "max_tokens", "max_turns", "model",
    "runtime_session_id", "runtime_source", "runtime_storage_key", "startup_profile", "suppress_memory_context",
    "temperature", "system_prompt_append", "thinking_effort", "timeout", "working_directory"};

constexpr std::uint64_t kCompactionGrowth = 40'000;
constexpr std::uint64_t kCompactionCap = 160'000;

bool start_data_flag(const Value& data, std::string_view key) {
  if (!data.is_object()) return false;
  auto it = data.find(key);
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::uint64_t> start_data_unsigned(const Value& data, std::string_view key) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

void compaction_clear_pending(Value& metadata) {
  if (metadata.is_object()) metadata.erase("_korvel_auto_compaction_pending");
}

}  // namespace

std::optional<std::string> check_local_directories(Value& data) {
  if (!data.is_object()) return std::nullopt;
  for (std::string_view key : {"cwd", "working_directory"}) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) continue;
    const auto& path = it->get_ref<const std::string&>();
    if (!path.empty() && !message_router::is_plain_absolute_path(path))
      return "Korvel only works in folders on this computer, not " + path + ".";
  }
  auto dirs = data.find("directories");
  if (dirs != data.end() && dirs->is_array()) {
    Value kept = Value::array();
    for (auto& entry : *dirs) {
      if (entry.is_string() && message_router::is_plain_absolute_path(entry.get_ref<const std::string&>()))
        kept.push_back(std::move(entry));
    }
    *dirs = std::move(kept);
  }
  return std::nullopt;
}

bool is_empty_content(const Value& content) {
  if (content.is_string()) return content.get_ref<const std::string&>().empty();
  if (!content.is_array()) return false;
  for (const auto& block : content) {
    if (!block.is_object()) return false;
    auto type = block.find("type");
    if (type == block.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") return false;
    auto text = block.find("text");
    if (text != block.end() && text->is_string() && !text->get_ref<const std::string&>().empty()) return false;
  }
  return true;
}

Value runtime_config_signature(const Value& value) {
  Value signature = Value::object();
  if (!value.is_object()) return signature;
  for (auto key : kSignatureKeys) {
    auto it = value.find(key);
    if (it != value.end()) signature[std::string(key)] = *it;
  }
  auto login = value.find("cli_login_id");
  if (login == value.end() || login->is_null() || (login->is_string() && login->get_ref<const std::string&>().empty()))
    signature["cli_login_id"] = nullptr;
  auto adapter = value.find("adapter_type");
  if (adapter != value.end() && adapter->is_string() && adapter->get_ref<const std::string&>() == "opencode_cli")
    signature.erase("runtime_source");
  return signature;
}

std::vector<std::string> differing_config_keys(const Value& current, const Value& requested) {
  const Value have = runtime_config_signature(current);
  const Value want = runtime_config_signature(requested);
  std::vector<std::string> keys;
  for (const auto& [key, value] : want.items()) {
    auto it = have.find(key);
    if (it == have.end() || *it != value) keys.push_back(key);
  }
  return keys;
}

bool json_values_match(const Value& current, const Value& requested) {
  return differing_config_keys(current, requested).empty();
}

bool config_matches_allowing_new_session(const Value& current, const Value& requested) {
  for (const auto& key : differing_config_keys(current, requested)) {
    if (key != "runtime_session_id" && key != "conversation_id") return false;
    if (current.is_object() && current.contains(key)) return false;
    if (!requested.is_object() || !requested.contains(key)) return false;
  }
  return true;
}

bool update_auto_compaction_state(Value& metadata, std::uint64_t tokens, std::uint64_t window) {
  if (start_data_flag(metadata, "_korvel_auto_compaction_running")) return false;
  if (tokens == 0 || window == 0) {
    compaction_clear_pending(metadata);
    return false;
  }
  if (start_data_flag(metadata, "_korvel_auto_compaction_compacted") && metadata.is_object()) {
    metadata.erase("_korvel_auto_compaction_compacted");
    metadata["_korvel_auto_compaction_baseline"] = tokens;
  }
  if (auto baseline = start_data_unsigned(metadata, "_korvel_auto_compaction_baseline")) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t needed = *baseline > max - kCompactionGrowth ? max : *baseline + kCompactionGrowth;
    if (tokens < needed) {
      compaction_clear_pending(metadata);
      return false;
    }
  }
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t product = window > max / 60 ? max : window * 60;
  const std::uint64_t limit = std::min(product / 100, kCompactionCap);
  const bool due = tokens > limit;
  if (!metadata.is_object()) return due;
  if (due) {
    metadata["_korvel_auto_compaction_pending"] = true;
    return true;
  }
  metadata.erase("_korvel_auto_compaction_pending");
  return false;
}

void carry_compaction_count(const Value& previous, Value& next) {
  auto before = start_data_unsigned(previous, "compaction_count").value_or(0);
  auto after = start_data_unsigned(next, "compaction_count").value_or(0);
  const auto carried = std::max(before, after);
  if (carried != 0 && next.is_object()) next["compaction_count"] = carried;
}

}  // namespace app_lib::companion_core::cli_runner
