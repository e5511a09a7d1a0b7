#pragma once
// How long a presentation is expected to take on screen, and the two acknowledgement deadlines
// that follow: the first visual acknowledgement and the whole presentation's. Pure arithmetic over
// the steps; sums saturate instead of wrapping.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::event_receiver {

std::uint64_t step_duration_estimate(std::optional<std::string_view> kind, std::optional<std::uint64_t> transition_ms);
std::uint64_t step_text_allowance(const nlohmann::json& step);
std::uint64_t sum_step_durations(std::uint64_t start, const nlohmann::json& steps);
std::chrono::milliseconds completion_ack_timeout(const nlohmann::json& request);
std::chrono::milliseconds first_paint_ack_timeout(const nlohmann::json& request);

}  // namespace app_lib::companion_core::event_receiver
