#pragma once
// After a turn: the queued follow-up drain (start the next follow-up, report the runtime idle,
// close a retiring runtime, or fail what cannot be bound or delivered) and the stale-session
// retry of a resumed Claude Code conversation that no longer exists.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"
#include "app_lib/companion_core/cli_runner/stdout_reader.hpp"

namespace app_lib::companion_core::cli_runner::stdout_reader_support {

inline constexpr std::string_view kTarget = "app_lib::companion_core::cli_runner::stdout_reader_support";
inline constexpr std::string_view kRetryUnavailable = "Unable to retry stale CLI session";

enum class DrainOutcome { TurnStarted, DeliveryFailed, NoTurn };

boost::asio::awaitable<DrainOutcome> drain_queued_follow_up(const stdout_reader::ReaderContext& context);

// The fresh-start payload when the failed result is a resumed conversation that Claude Code no
// longer has; nothing otherwise.
std::optional<nlohmann::json> stale_session_retry(const nlohmann::json& metadata, const std::string& execution_id,
                                                  std::string_view error_text);

// Stamps a close ticket on the runtime unless a close is already claimed or the runtime changed.
boost::asio::awaitable<std::optional<CloseTicket>> claim_close(RuntimeRegistry& registry, const std::string& key,
                                                               SessionCloseReason reason, IdentityGeneration expected);

}  // namespace app_lib::companion_core::cli_runner::stdout_reader_support
