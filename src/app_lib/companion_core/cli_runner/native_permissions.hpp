#pragma once
// Native permission requests of the agents: the program cannot show an agent's own permission
// prompt, so it refuses the request in the agent's protocol and tells the service with an
// `execution.warning`. The refusal and the warning are joined by one internal event,
// "__native_permission_rejected" {warning}, on the runtime's session event channel.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>

#include "app_lib/companion_core/cli_runner/server_transport/server_transport.hpp"
#include "app_lib/companion_core/cli_runner/transport_services.hpp"

namespace app_lib::companion_core::cli_runner::codex_transport {
class WriterQueue;
}

namespace app_lib::companion_core::cli_runner::native_permissions {

using Value = nlohmann::json;

// "{provider} asked for {label} permission on {target}. Korvel cannot show native permission
// prompts, so the request was rejected." (target cut to 200 characters; "an unknown target" when
// blank).
std::string rejection_warning_text(std::string_view provider, std::string_view label, std::string_view target);
Value permission_rejected_event(std::string warning);
// execution.warning {execution_id, warning, warning_kind "tool_rejected"}; null for other events.
Value execution_warning_frame(const Value& event, const std::string& execution_id);

// An "__native_permission_rejected" event becomes the service's execution.warning (none for a
// warm-up's "prewarm-" execution, a send failure ignored); true for that event, false otherwise.
boost::asio::awaitable<bool> forward_permission_request(
    std::string execution_id, Value event,
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(Value frame)> send);

// Refuses an OpenCode `permission.asked` event on its server (properties.id required), then puts
// the warning on the session's event channel; a refusal the server did not take is only logged. Installed as the
// OpenCode stream's permission rejecter by `install_opencode_permission_rejecter`.
boost::asio::awaitable<void> reject_opencode_permission(server_transport::ServerAccess access, Value event,
                                                        server_transport::EventSender sender);
void install_opencode_permission_rejecter();

// Refuses one of the five Codex approval requests on the writer queue and reports it on the
// event channel; false (nothing written) for any other method.
bool answer_codex_approval(const Value& id, std::string_view method, const Value& params,
                           const codex_transport::WriterQueue& writer, const SessionEvents& events);

}  // namespace app_lib::companion_core::cli_runner::native_permissions
