#include "app_lib/desktop_paths/require_approval.hpp"

#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace app_lib::desktop_paths {

PendingPathApprovals::PendingPathApprovals(const base::async::Clock& clock) : clock_(clock) {}

std::optional<PendingPathApproval> PendingPathApprovals::take(std::string_view token) {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->approval_token != token) continue;
    PendingPathApproval taken = std::move(*it);
    entries_.erase(it);
    if (now - taken.created >= kApprovalLifetime) return std::nullopt;
    return taken;
  }
  return std::nullopt;
}

void PendingPathApprovals::add(PendingPathApproval approval) {
  const auto now = clock_.now();
  approval.created = now;
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const PendingPathApproval& entry) { return now - entry.created >= kApprovalLifetime; });
  entries_.push_back(std::move(approval));
  while (entries_.size() > kMaxPendingApprovals) entries_.pop_front();
}

bool PendingPathApprovals::contains(std::string_view token) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_)
    if (entry.approval_token == token) return true;
  return false;
}

std::size_t PendingPathApprovals::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

PendingPathApprovals& pending_path_approvals() {
  static PendingPathApprovals list(base::async::real_clock());
  return list;
}

std::expected<void, std::string> require_approval(std::optional<PendingPathApproval>& slot, std::string_view request_key,
                                                  const std::filesystem::path& path,
                                                  const std::optional<PathDetails>& details,
                                                  const std::optional<std::string>& reason) {
  return require_approval(pending_path_approvals(), slot, request_key, path, details, reason);
}

std::expected<void, std::string> require_approval(PendingPathApprovals& pending,
                                                  std::optional<PendingPathApproval>& slot,
                                                  std::string_view request_key, const std::filesystem::path& path,
                                                  const std::optional<PathDetails>& details,
                                                  const std::optional<std::string>& reason) {
  if (!reason) return {};
  std::optional<PendingPathApproval> presented = std::exchange(slot, std::nullopt);
  if (presented && presented->request_key == request_key && presented->path == path &&
      presented->details == details && presented->reason == *reason)
    return {};

  std::string token;
  try {
    // Version 4 from the system's cryptographic source.
    token = boost::uuids::to_string(boost::uuids::random_generator()());
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("make an approval token: {}", error.what()));
  }
  pending.add(PendingPathApproval{token, std::string(request_key), path, *reason, details, {}});

  nlohmann::ordered_json answer;
  answer["approval_token"] = token;
  answer["reason"] = *reason;
  return std::unexpected("approval_required: " + answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace app_lib::desktop_paths
