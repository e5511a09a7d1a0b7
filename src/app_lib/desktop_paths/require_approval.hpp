#pragma once
// Path approval requests: some local paths may be opened for an agent only after the user has
// approved that exact request. A request that needs approval and comes without a matching
// approval is recorded under a fresh token, and the agent is told which token to present once
// the user has agreed. The token alone proves nothing (the agent learns it from the refusal):
// it counts only after the user allowed it in the web UI, under the desktop owner of that time.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/clock.hpp"

namespace app_lib::desktop_paths {

// The path check's details of a path: three 64-bit values and an optional fourth.
struct PathDetails {
  std::array<std::uint64_t, 3> values{};
  std::optional<std::uint64_t> fourth;
  bool operator==(const PathDetails&) const = default;
};

struct PendingPathApproval {
  std::string approval_token;  // random v4 UUID, canonical text
  std::string request_key;     // the caller's name for the request
  std::filesystem::path path;
  std::string reason;
  std::optional<PathDetails> details;
  base::async::Clock::TimePoint created{};
  // The desktop-owner epoch under which the user allowed it; none while it waits for the user.
  std::optional<std::uint64_t> allowed_epoch;
};

// What the list is told by the application around it.
struct PathApprovalHooks {
  // The current desktop-owner epoch; 0 when none is given.
  std::function<std::uint64_t()> owner_epoch;
  // Told of every newly recorded approval (outside the list's lock), so the user can be asked.
  std::function<void(const PendingPathApproval&)> issued;
};

// A presented token: the approval when the user allowed it under the current owner epoch (taken
// out of the list), or the entry still waiting for the user (left in the list), or neither.
struct PresentedApproval {
  std::optional<PendingPathApproval> approval;
  std::optional<PendingPathApproval> waiting;
};

// Entries this old or older are dropped and no longer honoured.
inline constexpr std::chrono::seconds kApprovalLifetime{1200};
inline constexpr std::size_t kMaxPendingApprovals = 32;

// The pending approvals, oldest first.
class PendingPathApprovals {
 public:
  explicit PendingPathApprovals(const base::async::Clock& clock);

  void set_hooks(PathApprovalHooks hooks);

  // Looks `token` up as an agent presents it. An entry 1200 s old or older is dropped; one the
  // user has not allowed yet stays and is returned as waiting; one allowed under an owner epoch
  // that is no longer current is dropped (that allow does not count); an entry allowed under the
  // current epoch is taken out and returned.
  PresentedApproval present(std::string_view token);
  // present(token).approval.
  std::optional<PendingPathApproval> take(std::string_view token);
  // Drops entries 1200 s old or older, appends `approval` stamped with now and not allowed, then
  // drops the oldest until at most 32 remain; the `issued` hook is told afterwards.
  void add(PendingPathApproval approval);

  // The user's answers from the web UI. Allowing records the current owner epoch on the entry;
  // declining removes it. Both fail with "no pending approval with that token" for a token that
  // is not in the list or is 1200 s old or older (which is then dropped).
  std::expected<void, std::string> allow(std::string_view token);
  std::expected<void, std::string> decline(std::string_view token);

  bool contains(std::string_view token) const;
  std::size_t size() const;

 private:
  std::uint64_t owner_epoch() const;

  const base::async::Clock& clock_;
  mutable std::mutex mutex_;
  PathApprovalHooks hooks_;
  std::deque<PendingPathApproval> entries_;
};

inline constexpr std::string_view kNoPendingApproval = "no pending approval with that token";

// The refusal of a presented token the user has not allowed yet:
//   approval_pending: {"approval_token":"<token>","reason":"<reason>","message":"<what to do>"}
std::string approval_pending_text(const PendingPathApproval& approval);

// The process-wide list (real clock), made on first use.
PendingPathApprovals& pending_path_approvals();

// Decides whether a request may go ahead. Without a reason: at once, the slot untouched.
// Otherwise the slot's approval is used up: when it was made for exactly this request (same
// request key, path component by component, details and reason) the request goes ahead; else a
// new pending approval is recorded and the error is
//   approval_required: {"approval_token":"<token>","reason":"<reason>"}
// Synchronous; callers on the asynchronous runtime run it on the blocking pool.
std::expected<void, std::string> require_approval(std::optional<PendingPathApproval>& slot, std::string_view request_key,
                                                  const std::filesystem::path& path,
                                                  const std::optional<PathDetails>& details,
                                                  const std::optional<std::string>& reason);
// The same against a given list.
std::expected<void, std::string> require_approval(PendingPathApprovals& pending,
                                                  std::optional<PendingPathApproval>& slot,
                                                  std::string_view request_key, const std::filesystem::path& path,
                                                  const std::optional<PathDetails>& details,
                                                  const std::optional<std::string>& reason);

}  // namespace app_lib::desktop_paths
