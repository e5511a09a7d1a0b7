#pragma once
// The desktop owner: which window is the desktop owner (always one overlay "display-<n>", or
// none) and the owner epoch, a counter that grows by exactly one at every real change of owner.
// Pages learn both from their page globals, from `get_owner_label` and from
// "korvel://owner-changed"; presentation acknowledgements carry the epoch back.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shell/app.hpp"

namespace app_lib::owner {

inline constexpr std::string_view kOwnerChangedEvent = "korvel://owner-changed";
inline constexpr std::string_view kNotOwnerRefusal = "Only the current desktop owner may present setup";

struct OwnerSnapshot {
  std::optional<std::string> label;
  std::uint64_t epoch = 0;
  bool operator==(const OwnerSnapshot&) const = default;
};

// One per process, managed by the shell. The lock is held only to copy, compare or update.
class OwnerState {
 public:
  std::optional<std::string> label() const;
  std::uint64_t epoch() const;
  // Label and epoch read under one acquisition, so they always belong together.
  OwnerSnapshot snapshot() const;
  // Stores `label` when it differs from the stored one (both absent counts as equal) and adds 1
  // to the epoch under the same acquisition; returns the new epoch, or none when nothing changed.
  std::optional<std::uint64_t> change(const std::optional<std::string>& label);

 private:
  mutable std::mutex m_;
  std::optional<std::string> label_;
  std::uint64_t epoch_ = 0;
};

std::optional<std::string> current_owner_label(const OwnerState& state);
// The current owner of the application; none when no owner is set or the state is not managed.
std::optional<std::string> current_owner_label(const shell::App& app);
// The current owner and epoch; an empty snapshot (epoch 0) when the state is not managed.
OwnerSnapshot current_owner(const shell::App& app);

// The guard of setup presentation: the caller must have the overlay role and be the current
// owner. Fails with "Workspace commands require a desktop overlay window" or "Only the current
// desktop owner may present setup".
std::expected<void, std::string> require_setup_presenter(const shell::App& app, std::string_view window_label);

// The payload of "korvel://owner-changed": {"epoch": n, "label": text or null}.
nlohmann::ordered_json owner_changed_payload(std::uint64_t epoch, const std::optional<std::string>& label);

// "get_owner_label" {} -> the owner label as a JSON text, or null.
void get_owner_label(shell::Invoke call);

}  // namespace app_lib::owner
