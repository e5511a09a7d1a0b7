#include "app_lib/desktop_paths/require_approval.hpp"

#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace app_lib::desktop_paths {

PendingPathApprovals::PendingPathApprovals(const base::async::Clock& clock) : clock_(clock) {}

void PendingPathApprovals::set_hooks(PathApprovalHooks hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = std::move(hooks);
}

std::uint64_t PendingPathApprovals::owner_epoch() const {
  std::function<std::uint64_t()> epoch;
  {
    std::lock_guard lock(mutex_);
    epoch = hooks_.owner_epoch;
  }
  return epoch ? epoch() : 0;
}

PresentedApproval PendingPathApprovals::present(std::string_view token) {
  const auto now = clock_.now();
  const std::uint64_t epoch = owner_epoch();
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->approval_token != token) continue;
    if (now - it->created >= kApprovalLifetime) {
      entries_.erase(it);
      return {};
    }
    if (!it->allowed_epoch) return {std::nullopt, *it};
    PendingPathApproval taken = std::move(*it);
    entries_.erase(it);
    if (*taken.allowed_epoch != epoch) return {};
    return {std::move(taken), std::nullopt};
  }
  return {};
}

std::optional<PendingPathApproval> PendingPathApprovals::take(std::string_view token) {
  return present(token).approval;
}

void PendingPathApprovals::add(PendingPathApproval approval) {
  const auto now = clock_.now();
  approval.created = now;
  approval.allowed_epoch.reset();
  std::function<void(const PendingPathApproval&)> issued;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_,
                  [&](const PendingPathApproval& entry) { return now - entry.created >= kApprovalLifetime; });
    entries_.push_back(approval);
    while (entries_.size() > kMaxPendingApprovals) entries_.pop_front();
    issued = hooks_.issued;
  }
  if (issued) issued(approval);
}

std::expected<void, std::string> PendingPathApprovals::allow(std::string_view token) {
  const auto now = clock_.now();
  const std::uint64_t epoch = owner_epoch();
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->approval_token != token) continue;
    if (now - it->created >= kApprovalLifetime) break;
    it->allowed_epoch = epoch;
    return {};
  }
  std::erase_if(entries_, [&](const PendingPathApproval& entry) { return now - entry.created >= kApprovalLifetime; });
  return std::unexpected(std::string(kNoPendingApproval));
}

std::expected<void, std::string> PendingPathApprovals::decline(std::string_view token) {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->approval_token != token) continue;
    const bool live = now - it->created < kApprovalLifetime;
    entries_.erase(it);
    if (live) return {};
    break;
  }
  return std::unexpected(std::string(kNoPendingApproval));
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

namespace {

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string approval_pending_text(const PendingPathApproval& approval) {
  nlohmann::ordered_json answer;
  answer["approval_token"] = approval.approval_token;
  answer["reason"] = approval.reason;
  answer["message"] =
      "the user has not allowed this request yet; wait for the user, then send the same request again with the "
      "same approval_token";
  return "approval_pending: " + dump(answer);
}

PendingPathApprovals& pending_path_approvals() {
  // Never destroyed: the application's hooks may still be called while the process ends.
  static auto* list = new PendingPathApprovals(base::async::real_clock());
  return *list;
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
  return std::unexpected("approval_required: " + dump(answer));
}

}  // namespace app_lib::desktop_paths
