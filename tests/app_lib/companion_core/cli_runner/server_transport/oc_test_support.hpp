#pragma once
// Shared by the OpenCode transport tests: reading a session event channel from the test thread.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "peers/wait.hpp"
#include "app_lib/companion_core/cli_runner/transport_services.hpp"

namespace oc_test {

using nlohmann::json;
namespace cr = app_lib::companion_core::cli_runner;

inline cr::SessionEvents make_events() {
  return base::async::make_unbounded_channel<json>(base::async::default_runtime().executor());
}

// Every value waiting on the channel now.
inline std::vector<json> drain(cr::SessionEventChannel& ch) {
  std::vector<json> out;
  while (ch.try_receive([&](boost::system::error_code, json v) { out.push_back(std::move(v)); })) {
  }
  return out;
}

// Collects values until `done` holds for what was collected, or fails the wait.
inline std::vector<json> collect_until(cr::SessionEventChannel& ch, const std::function<bool(const std::vector<json>&)>& done,
                                       std::chrono::milliseconds timeout = peers::kWaitTimeout) {
  std::vector<json> out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto& v : drain(ch)) out.push_back(std::move(v));
    if (done(out)) return out;
    if (std::chrono::steady_clock::now() > deadline) throw peers::WaitTimeout("session events did not arrive");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

inline std::function<bool(const std::vector<json>&)> has_type(std::string type) {
  return [type](const std::vector<json>& v) {
    for (const auto& e : v)
      if (e.value("type", "") == type) return true;
    return false;
  };
}

inline std::vector<json> of_type(const std::vector<json>& events, std::string_view type) {
  std::vector<json> out;
  for (const auto& e : events)
    if (e.value("type", "") == type) out.push_back(e);
  return out;
}

}  // namespace oc_test
