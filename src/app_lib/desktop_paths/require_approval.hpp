#pragma once
// Path approval requests: some local paths may be opened for an agent only after the user has
// approved that exact request. A request that needs approval and comes without a matching
// approval is recorded under a fresh token, and the agent is told which token to present once
// the user has agreed.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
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
};

// Entries this old or older are dropped and no longer honoured.
inline constexpr std::chrono::seconds kApprovalLifetime{1200};
inline constexpr std::size_t kMaxPendingApprovals = 32;

// The pending approvals, oldest first.
class PendingPathApprovals {
 public:
  explicit PendingPathApprovals(const base::async::Clock& clock);

  // Takes the entry of `token` out of the list; none when there is no such entry or it is
  // 1200 s old or older.
  std::optional<PendingPathApproval> take(std::string_view token);
  // Drops entries 1200 s old or older, appends `approval` stamped with now, then drops the
  // oldest until at most 32 remain.
  void add(PendingPathApproval approval);

  bool contains(std::string_view token) const;
  std::size_t size() const;

 private:
  const base::async::Clock& clock_;
  mutable std::mutex mutex_;
  std::deque<PendingPathApproval> entries_;
};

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
