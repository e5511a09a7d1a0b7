#pragma once
// Which application each execution's agent is working in, as its latest desktop action's result
// named it: a process (with its executable's path) or an application name. The web UI's
// application preview looks an execution up here. At most 256 executions are kept (the least
// recently updated one goes first); nothing is written to disk.
//
// Threads: every operation may be called from any thread. One mutex guards the table and is held
// only for the table work (the process lookup runs before it is taken).
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace app_lib::companion_core::desktop_execution_targets {

struct ProcessTarget {
  std::int32_t pid = 0;
  std::optional<std::string> image_path;
  friend bool operator==(const ProcessTarget&, const ProcessTarget&) = default;
};
struct AppTarget {
  std::string name;
  friend bool operator==(const AppTarget&, const AppTarget&) = default;
};
using ExecutionTarget = std::variant<ProcessTarget, AppTarget>;

inline constexpr std::size_t kCapacity = 256;

class ExecutionTargetTable {
 public:
  using ImagePath = std::function<std::optional<std::string>(std::uint32_t pid)>;
  explicit ExecutionTargetTable(ImagePath image_path);
  static ExecutionTargetTable& global();

  // After a successful desktop action: the result's target replaces the execution's; a
  // state-changing action whose result names none clears it. Nothing without an execution id.
  void record_execution_target(const std::optional<std::string>& execution_id, std::string_view action,
                               const nlohmann::json& result);
  std::optional<ExecutionTarget> lookup(std::string_view execution_id) const;
  std::size_t size() const;

 private:
  ImagePath image_path_;
  mutable std::mutex mutex_;
  std::map<std::string, ExecutionTarget, std::less<>> targets_;
  std::deque<std::string> order_;  // oldest update first
};

// The target a result names, without the image path lookup (a process then has none).
std::optional<ExecutionTarget> target_in_result(const nlohmann::json& result);
// The process's table (image paths from /proc).
void record_execution_target(const std::optional<std::string>& execution_id, std::string_view action,
                             const nlohmann::json& result);

}  // namespace app_lib::companion_core::desktop_execution_targets
