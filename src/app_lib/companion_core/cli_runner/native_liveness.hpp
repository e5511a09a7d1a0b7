#pragma once
// Evidence for the service that native workers ended with their runtime: one `stream.event` per
// worker that was live, holding its stopped record.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/claude_native_history.hpp"

namespace app_lib::companion_core::cli_runner::native_liveness {

using Value = nlohmann::json;

inline constexpr std::string_view kTarget = "app_lib::companion_core::cli_runner::native_liveness";

// Sends one frame; the error text when it could not be handed over.
using FrameSender = std::function<boost::asio::awaitable<std::expected<void, std::string>>(Value frame)>;

// {"type":"stream.event","data":{"event":..,"execution_id":..}}
Value build_stream_event_frame(std::string execution_id, Value event);

// One frame per record, in order; stops at the first failed send.
boost::asio::awaitable<void> report_teardown(const FrameSender& send, std::string storage_key,
                                             std::vector<claude_native_history::StoppedWorkerRecord> records);

}  // namespace app_lib::companion_core::cli_runner::native_liveness
