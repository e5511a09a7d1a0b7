#include "app_lib/owner/owner.hpp"

#include <nlohmann/json.hpp>

#include "app_lib/lib/window_roles.hpp"

namespace app_lib::owner {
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

}  // namespace app_lib::owner
