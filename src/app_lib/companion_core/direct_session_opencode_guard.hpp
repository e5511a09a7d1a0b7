#pragma once
// Whether another OpenCode client (the OpenCode app) is working on a session, from the session's
// latest messages, and the "app_hold" events that tell the service when that changes.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/clock.hpp"
#include "app_lib/companion_core/direct_session_transport.hpp"

namespace app_lib::companion_core::direct_session_opencode_guard {

using Value = nlohmann::json;

inline constexpr std::int64_t kHoldWindowMs = 7'200'000;

// True while the newest assistant message of the list is unfinished, free of errors and younger
// than two hours.
bool holds_session(const Value& messages, std::int64_t now_ms);
// GET {base}/session/{id}/message?limit=4; any failure: not held.
boost::asio::awaitable<bool> check_app_hold(std::string base_url, std::string session_id, base::async::Clock& clock);
// Records or forgets the hold and sends "app_hold" (a release only when a hold was recorded).
boost::asio::awaitable<void> report_app_hold(direct_session_transport::DirectSessionContext ctx, std::string thread_id,
                                             bool held);

// The threads recorded as held at least 9 whole seconds before `now` (due for another look).
boost::asio::awaitable<std::vector<std::string>> held_threads_due(base::async::Clock::TimePoint now);

}  // namespace app_lib::companion_core::direct_session_opencode_guard
