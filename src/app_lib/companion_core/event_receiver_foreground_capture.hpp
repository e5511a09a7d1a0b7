#pragma once
// The notices around the screenshot taken after a foreground interaction.
#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::event_receiver_foreground_capture {

inline constexpr std::string_view kLifecycleEvent = "korvel://compact-resource-lifecycle";

// The "korvel://compact-resource-lifecycle" payloads of the two phases, in order: {executionId,
// toolUseId "post-interaction:<tool id>", phase, resource {kind, key, label}}.
std::array<nlohmann::ordered_json, 2> lifecycle_payloads(std::string_view first_phase, std::string_view second_phase,
                                                         const std::string& execution_id, const std::string& tool_id);

}  // namespace app_lib::companion_core::event_receiver_foreground_capture
