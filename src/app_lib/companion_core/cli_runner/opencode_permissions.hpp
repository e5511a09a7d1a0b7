#pragma once
// OpenCode's own permission prompts cannot be shown: each `permission.asked` is answered with a
// rejection that tells the agent to go on without it, and the runtime's session reader is told
// (as "__native_permission_rejected") so the service learns what was refused.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/server_transport/server_transport.hpp"

namespace app_lib::companion_core::cli_runner::native_permissions {

inline constexpr std::string_view kPermissionsTarget = "app_lib::companion_core::cli_runner::native_permissions";

// The warning for one `permission.asked` event; nothing when it carries no request id.
std::optional<std::string> opencode_rejection_warning(const nlohmann::json& event);

boost::asio::awaitable<void> reject_opencode_permission(server_transport::ServerAccess access, nlohmann::json event,
                                                        server_transport::EventSender sender);

}  // namespace app_lib::companion_core::cli_runner::native_permissions
