#include "owner/owner.hpp"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "companion_core/event_receiver_events.hpp"
#include "lib/window_roles.hpp"

namespace app_lib::owner {
namespace {
constexpr std::string_view kLog = "app_lib::owner";
}

std::optional<std::string> OwnerState::label() const {
  std::lock_guard lock(m_);
  return label_;
}

std::uint64_t OwnerState::epoch() const {
  std::lock_guard lock(m_);
  return epoch_;
}

OwnerSnapshot OwnerState::snapshot() const {
  std::lock_guard lock(m_);
  return {label_, epoch_};
}

std::optional<std::uint64_t> OwnerState::change(const std::optional<std::string>& label) {
  std::optional<std::string> copy = label;  // made before the lock: nothing can throw under it
  std::lock_guard lock(m_);
  if (label_ == copy) return std::nullopt;
  label_.swap(copy);
  return ++epoch_;
}

std::optional<std::string> current_owner_label(const OwnerState& state) { return state.label(); }

std::optional<std::string> current_owner_label(const shell::App& app) {
  auto state = app.try_state<OwnerState>();
  return state ? state->label() : std::nullopt;
}

OwnerSnapshot current_owner(const shell::App& app) {
  auto state = app.try_state<OwnerState>();
  return state ? state->snapshot() : OwnerSnapshot{};
}

std::expected<void, std::string> require_setup_presenter(const shell::App& app, std::string_view window_label) {
  if (auto role = lib::require_overlay_window(window_label); !role) return role;
  auto owner = current_owner_label(app);
  if (owner && *owner == window_label) return {};
  return std::unexpected(std::string(kNotOwnerRefusal));
}

nlohmann::ordered_json owner_changed_payload(std::uint64_t epoch, const std::optional<std::string>& label) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["epoch"] = epoch;
  payload["label"] = label ? nlohmann::ordered_json(*label) : nlohmann::ordered_json(nullptr);
  return payload;
}

void get_owner_label(shell::Invoke call) {
  auto state = call.app.state<OwnerState>("get_owner_label");
  if (!state) {
    call.responder.reject(state.error());
    return;
  }
  auto label = (*state)->label();
  call.responder.resolve(label ? nlohmann::ordered_json(*label) : nlohmann::ordered_json(nullptr));
}

void cancel_stale_owner_presentations(shell::App app, const PresentationDelivery& registry, std::uint64_t new_epoch) {
  try {
    std::set<std::pair<std::string, std::string>> stale;
    if (registry.pending)
      for (auto& p : registry.pending())
        if (p.owner_epoch != new_epoch) stale.emplace(std::move(p.presentation_id), std::move(p.execution_id));
    for (const auto& [presentation, execution] : stale) {
      try {
        if (registry.cancel) registry.cancel(presentation, execution);
      } catch (const std::exception& e) {
        base::log::warn(kLog, "owner: cancelling a stale presentation failed: {}", e.what());
      }
    }
    for (const auto& [presentation, execution] : stale)
      companion_core::event_receiver_events::dispatch_delivery_failed_event(app, presentation, execution,
                                                                            std::nullopt, "cancelled");
  } catch (const std::exception& e) {
    base::log::warn(kLog, "owner: stale presentations were not cancelled: {}", e.what());
  } catch (...) {
    base::log::warn(kLog, "owner: stale presentations were not cancelled");
  }
}

}  // namespace app_lib::owner
