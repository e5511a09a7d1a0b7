#include "app_lib/companion_core/presentation_delivery/acknowledgement_display.hpp"

#include "app_lib/companion_core/presentation_delivery/delivery_error.hpp"
#include "app_lib/owner/owner.hpp"

namespace app_lib::companion_core::presentation_delivery {

std::optional<std::uint32_t> overlay_display_number(std::string_view label) {
  constexpr std::string_view kPrefix = "display-";
  if (!label.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = label.substr(kPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint64_t current_owner_epoch(const shell::App& app) { return owner::current_owner(app).epoch; }

bool is_owner_window(const shell::App& app, std::string_view window_label) {
  // Without an owner state every window speaks for the desktop.
  auto state = app.try_state<owner::OwnerState>();
  if (!state) return true;
  auto label = state->label();
  return label && *label == window_label;
}

std::expected<bool, std::string> verify_acknowledgement_display(const shell::App& app, std::string_view window_label,
                                                                std::uint32_t display_id, std::uint64_t owner_epoch) {
  using Kind = PresentationDeliveryError::Kind;
  if (overlay_display_number(window_label) != display_id)
    return std::unexpected(PresentationDeliveryError{Kind::WrongDisplay}.text());
  if (current_owner_epoch(app) != owner_epoch)
    return std::unexpected(PresentationDeliveryError{Kind::StaleOwnerEpoch}.text());
  return is_owner_window(app, window_label);
}

}  // namespace app_lib::companion_core::presentation_delivery
