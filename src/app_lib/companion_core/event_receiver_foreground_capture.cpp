#include "app_lib/companion_core/event_receiver_foreground_capture.hpp"

namespace app_lib::companion_core::event_receiver_foreground_capture {

std::array<nlohmann::ordered_json, 2> lifecycle_payloads(std::string_view first_phase, std::string_view second_phase,
                                                         const std::string& execution_id, const std::string& tool_id) {
  auto payload = [&](std::string_view phase) {
    return nlohmann::ordered_json{{"executionId", execution_id},
                                  {"toolUseId", "post-interaction:" + tool_id},
                                  {"phase", phase},
                                  {"resource", {{"kind", "screenshot"}, {"key", "screenshot"}, {"label", "Screenshot"}}}};
  };
  return {payload(first_phase), payload(second_phase)};
}

}  // namespace app_lib::companion_core::event_receiver_foreground_capture
