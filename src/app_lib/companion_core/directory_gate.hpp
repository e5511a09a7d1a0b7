#pragma once
// The gate through which execution.start reaches the execution start. It makes no directory
// check before a start (permission.directory_resolved is not needed); it only clears the
// directories of a start that suppresses directory permissions.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace app_lib::companion_core::cli_runner {
class AgentRunner;
}

namespace app_lib::companion_core::directory_gate {

using Value = nlohmann::json;
inline constexpr std::string_view kTarget = "app_lib::companion_core::directory_gate";

// An object with suppress_directory_permissions true and a non-empty directories array gets an
// empty directories array; anything else is returned unchanged.
Value suppress_directories(Value context);

class DirectoryGate {
 public:
  using Trace = std::function<void(const std::string& execution_id, std::string_view mark)>;
  DirectoryGate(std::shared_ptr<cli_runner::AgentRunner> runner, Trace trace);

  // Marks preflight_skipped, suppresses directories and waits for the execution start.
  boost::asio::awaitable<void> start_execution(Value context);

 private:
  std::shared_ptr<cli_runner::AgentRunner> runner_;
  Trace trace_;
};

}  // namespace app_lib::companion_core::directory_gate
