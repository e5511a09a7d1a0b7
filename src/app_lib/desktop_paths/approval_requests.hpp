#pragma once
// The user's side of path approvals: the main window's page is told of every approval an
// agent's request needs, and the user allows or declines it there by its token. Allowing counts
// only under the desktop owner of that moment (its owner epoch).
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_lib/desktop_paths/require_approval.hpp"
#include "shell/app.hpp"

namespace app_lib::desktop_paths {

inline constexpr std::string_view kPathApprovalRequestedEvent = "korvel://path-approval-requested";
inline constexpr std::string_view kNotApprovalWindow = "path approvals are answered in the main window";

// {"approvalToken":..., "path":..., "reason":..., "executionId": text or null}
nlohmann::ordered_json approval_requested_payload(const PendingPathApproval& approval);

// Ties the list to the application: the owner epoch is the application's, and every new
// approval is sent to the main window as "korvel://path-approval-requested".
void attach_path_approvals(PendingPathApprovals& approvals, shell::App app);

// The web UI's answer to an approval request; only the main window may give it.
std::expected<void, std::string> answer_path_approval(PendingPathApprovals& approvals, std::string_view window_label,
                                                      std::string_view token, bool allow);

}  // namespace app_lib::desktop_paths
