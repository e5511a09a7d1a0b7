#include "app_lib/companion_core/cli_runner/opencode_permissions.hpp"

#include "base/log.hpp"
#include "app_lib/companion_core/cli_runner/native_permissions.hpp"

namespace app_lib::companion_core::cli_runner::native_permissions {

namespace {

const nlohmann::json* properties_member(const nlohmann::json& event, std::string_view key) {
  if (!event.is_object()) return nullptr;
  auto props = event.find("properties");
  if (props == event.end() || !props->is_object()) return nullptr;
  auto it = props->find(key);
  return it == props->end() ? nullptr : &*it;
}

std::string request_id(const nlohmann::json& event) {
  const auto* id = properties_member(event, "id");
  return id && id->is_string() ? id->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> opencode_rejection_warning(const nlohmann::json& event) {
  if (request_id(event).empty()) return std::nullopt;
  const auto* permission = properties_member(event, "permission");
  const std::string label = permission && permission->is_string() ? permission->get<std::string>() : "unknown";
  std::string target;
  if (const auto* patterns = properties_member(event, "patterns"); patterns && patterns->is_array()) {
    for (const auto& pattern : *patterns) {
      if (!pattern.is_string()) continue;
      if (!target.empty()) target += ", ";
      target += pattern.get<std::string>();
    }
  }
  return rejection_warning_text("OpenCode", label, target);
}

boost::asio::awaitable<void> reject_opencode_permission(server_transport::ServerAccess access, nlohmann::json event,
                                                        server_transport::EventSender sender) {
  auto warning = opencode_rejection_warning(event);
  if (!warning) co_return;
  const std::string id = request_id(event);
  nlohmann::json body{{"message", *warning + " Continue without it and tell the user what could not be done."},
                      {"reply", "reject"}};
  auto posting = server_transport::post_opencode_json(access, {"permission", id, "reply"}, std::move(body));
  if (auto posted = co_await std::move(posting); !posted)
    base::log::warn(kPermissionsTarget, "OpenCode permission rejection failed for {}: {}", id, posted.error());
  sender.send(permission_rejected_event(*warning));
}

}  // namespace app_lib::companion_core::cli_runner::native_permissions
