#include "app_lib/companion_core/desktop_execution_targets.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "app_lib/claude_app_process.hpp"
#include "app_lib/companion_core/desktop_actions/action_classes.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_execution_targets {
namespace {

// "123:..." -> 123: an optional sign, then decimal digits only, in the signed 32-bit range.
std::optional<std::int32_t> pid_of_window_id(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string_view digits(text.data(), colon);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  const std::int64_t value64 = negative ? -magnitude : magnitude;
  if (value64 < std::numeric_limits<std::int32_t>::min() || value64 > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value64);
}

std::optional<std::string> trimmed_name(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto name = base::text::trim_white_space(it->get_ref<const std::string&>());
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::optional<ExecutionTarget> target_in_result(const nlohmann::json& result) {
  if (!result.is_object()) return std::nullopt;
  std::optional<std::int32_t> pid;
  if (auto it = result.find("target_pid"); it != result.end() && it->is_number_integer()) {
    const bool fits = it->is_number_unsigned()
                          ? it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                          : it->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                it->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    if (fits) pid = static_cast<std::int32_t>(it->get<std::int64_t>());
  }
  for (const char* key : {"window_id", "target_window_id"}) {
    if (pid) break;
    if (auto it = result.find(key); it != result.end()) pid = pid_of_window_id(*it);
  }
  if (pid) return ProcessTarget{*pid, std::nullopt};
  if (auto name = trimmed_name(result, "app_name")) return AppTarget{*name};
  if (auto name = trimmed_name(result, "app")) return AppTarget{*name};
  return std::nullopt;
}

ExecutionTargetTable::ExecutionTargetTable(ImagePath image_path) : image_path_(std::move(image_path)) {}

ExecutionTargetTable& ExecutionTargetTable::global() {
  static ExecutionTargetTable table([](std::uint32_t pid) { return claude_app_process::process_image_path(pid); });
  return table;
}

void ExecutionTargetTable::record_execution_target(const std::optional<std::string>& execution_id, std::string_view action,
                                                   const nlohmann::json& result) {
  if (!execution_id) return;
  auto target = target_in_result(result);
  if (auto* process = target ? std::get_if<ProcessTarget>(&*target) : nullptr; process && process->pid >= 0) {
    process->image_path = image_path_(static_cast<std::uint32_t>(process->pid));
  }
  std::lock_guard lock(mutex_);
  if (target) {
    std::erase(order_, *execution_id);
    order_.push_back(*execution_id);
    targets_.insert_or_assign(*execution_id, std::move(*target));
    while (order_.size() > kCapacity) {
      targets_.erase(order_.front());
      order_.pop_front();
    }
  } else if (desktop_actions::is_mutating_action(action)) {
    std::erase(order_, *execution_id);
    if (auto it = targets_.find(*execution_id); it != targets_.end()) targets_.erase(it);
  }
}

std::optional<ExecutionTarget> ExecutionTargetTable::lookup(std::string_view execution_id) const {
  std::lock_guard lock(mutex_);
  auto it = targets_.find(execution_id);
  if (it == targets_.end()) return std::nullopt;
  return it->second;
}

std::size_t ExecutionTargetTable::size() const {
  std::lock_guard lock(mutex_);
  return targets_.size();
}

void record_execution_target(const std::optional<std::string>& execution_id, std::string_view action,
                             const nlohmann::json& result) {
  ExecutionTargetTable::global().record_execution_target(execution_id, action, result);
}

}  // namespace app_lib::companion_core::desktop_execution_targets
