#pragma once
// Renewing a refused, expired Claude Code token through Claude Code itself: a short probe in its
// stream-JSON mode is sent the initialize request while the credentials file is watched for a
// different token; without one, a second status command tells signed out from unknown.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/runtime_claude_sign_in.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::runtime_claude_refresh {

using runtime_claude_auth::AuthStatus;
using runtime_claude_auth::ClaudeAuthEnv;
using runtime_claude_auth::ClaudeAuthSettings;

inline constexpr std::chrono::seconds kProbeLimit{75};
inline constexpr std::chrono::seconds kProbeExitWait{5};
inline constexpr std::chrono::seconds kStatusLimit{3};
inline constexpr std::chrono::milliseconds kProbeInterval{250};
inline constexpr std::string_view kProbeFolderPrefix = "korvel-auth-";
// The initialize control request, written once, followed by a line feed.
inline constexpr std::string_view kInitializeRequest =
    R"({"type":"control_request","request_id":"korvel-auth-check","request":{"subtype":"initialize"}})";

struct RefreshOutcome {
  enum class Kind { NewToken, SignedOut, Unknown } kind = Kind::Unknown;
  std::string token;  // NewToken only
};

// The eighteen arguments of the probe after the program.
std::vector<std::string> probe_arguments();

// Never fails; the probe folder (in the temporary folder, 0700) and process are gone when it
// returns.
boost::asio::awaitable<RefreshOutcome> refresh_claude_token(std::string executable, std::string search_list,
                                                            std::optional<std::filesystem::path> config_folder,
                                                            ClaudeAuthEnv env, AuthStatus status,
                                                            std::string refused_token, ClaudeAuthSettings settings,
                                                            base::async::Clock& clock);

}  // namespace app_lib::companion_core::runtime_claude_refresh
