#include "app_lib/desktop_paths/approval_requests.hpp"

#include <utility>

#include "app_lib/owner/owner.hpp"
#include "base/log.hpp"

namespace app_lib::desktop_paths {
namespace {

constexpr std::string_view kLog = "app_lib::desktop_paths";

}  // namespace

nlohmann::ordered_json approval_requested_payload(const PendingPathApproval& approval) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["approvalToken"] = approval.approval_token;
  payload["path"] = approval.path.string();
  payload["reason"] = approval.reason;
  payload["executionId"] =
      approval.request_key.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(approval.request_key);
  return payload;
}

void attach_path_approvals(PendingPathApprovals& approvals, shell::App app) {
  PathApprovalHooks hooks;
  hooks.owner_epoch = [app] { return owner::current_owner(app).epoch; };
  hooks.issued = [app](const PendingPathApproval& approval) mutable {
    try {
      if (auto sent = app.emit_to("main", kPathApprovalRequestedEvent, approval_requested_payload(approval)); !sent)
        base::log::warn(kLog, "path approval: the request could not reach the main window: {}", sent.error());
    } catch (const std::exception& error) {
      base::log::warn(kLog, "path approval: the request could not reach the main window: {}", error.what());
    }
  };
  approvals.set_hooks(std::move(hooks));
}

std::expected<void, std::string> answer_path_approval(PendingPathApprovals& approvals, std::string_view window_label,
                                                      std::string_view token, bool allow) {
  if (window_label != "main") return std::unexpected(std::string(kNotApprovalWindow));
  return allow ? approvals.allow(token) : approvals.decline(token);
}

}  // namespace app_lib::desktop_paths
