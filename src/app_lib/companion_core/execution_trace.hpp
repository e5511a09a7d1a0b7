#pragma once
// Opt-in latency log of executions, switched on by KORVEL_EXECUTION_TRACE ("1" or "true" in any
// letter case). Marks are logged with the milliseconds since the execution's first mark; finish
// logs one summary line with every mark in name order.
#include <string>
#include <string_view>

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::execution_trace {

inline constexpr std::string_view kMarkPrefix = "korvel_";
inline constexpr std::string_view kTag = "korvel_execution_trace";

bool is_enabled();
// The mark's own name; the common prefix is added here.
void checkpoint(const std::string& execution_id, std::string_view name);
void finish(const std::string& execution_id, std::string_view status);

// The same on a given clock (tests).
void checkpoint(const std::string& execution_id, std::string_view name, base::async::Clock& clock);

// The id as log lines show it: its first 8 bytes when longer and the ninth byte starts a
// character, else the whole id.
std::string short_execution_id(const std::string& execution_id);

}  // namespace app_lib::companion_core::execution_trace
