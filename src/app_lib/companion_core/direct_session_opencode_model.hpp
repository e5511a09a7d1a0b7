#pragma once
// The model an OpenCode direct-session turn runs on, and the request that posts the turn: unless
// the service marks its model explicit, the model the user last used in OpenCode itself, read
// from OpenCode's database with the sqlite3 program.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::direct_session_opencode_model {

using Value = nlohmann::json;
// (provider id, model id)
using OpenCodeModelRef = std::pair<std::string, std::string>;

inline constexpr std::string_view kLastModelQuery =
    "SELECT json_extract(model,'$.providerID'), json_extract(model,'$.id') FROM session WHERE directory NOT LIKE "
    "'%korvel-companion%' AND directory NOT LIKE '%korvel-memory-%' ORDER BY time_updated DESC LIMIT 1;";

// The request's `model` {provider_id, model_id} when both are texts not blank once trimmed
// (returned untrimmed).
std::optional<OpenCodeModelRef> requested_model(const Value& data);
// The query's output: trimmed, split at the first "|", both halves trimmed and non-empty.
std::optional<OpenCodeModelRef> parse_model_line(std::string_view text);
// The explicit model when `model_explicit` is true; else the database's, falling back to the
// requested one on any failure.
boost::asio::awaitable<std::optional<OpenCodeModelRef>> last_used_model(Value data, std::string search_path,
                                                                         base::async::Clock& clock);

}  // namespace app_lib::companion_core::direct_session_opencode_model

namespace app_lib::companion_core::direct_session_opencode_requests {

using Value = nlohmann::json;

// {"parts": [{"text", "type": "text"}]} and "model": {"modelID", "providerID"} when given.
Value prompt_body(const std::string& message,
                  const std::optional<direct_session_opencode_model::OpenCodeModelRef>& model);
// POSTs the turn to {base}/session/{id}/prompt_async. Failures: "Could not send that turn: ..."
// and "OpenCode would not take that turn: ...".
boost::asio::awaitable<std::expected<void, std::string>> prompt_async(
    std::string base_url, std::string session_id, std::string message,
    std::optional<direct_session_opencode_model::OpenCodeModelRef> model);

}  // namespace app_lib::companion_core::direct_session_opencode_requests
