#include "app_lib/windows_overlay.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "app_lib/owner/stale_presentations.hpp"
#include "app_lib/windows_overlay_window.hpp"

namespace app_lib::windows_overlay {
namespace {

constexpr std::string_view kLog = "app_lib::windows_overlay";

// The display number of a "display-<n>" label (n a decimal u32).
std::optional<std::uint32_t> display_number(std::string_view label) {
  constexpr std::string_view prefix = "display-";
  if (!label.starts_with(prefix)) return std::nullopt;
  auto digits = label.substr(prefix.size());
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::vector<OwnerCandidate> candidates(const std::vector<shell::Display>& displays) {
  std::vector<OwnerCandidate> out;
  for (const auto& d : displays) out.emplace_back(d.id, d.primary);
  return out;
}

}  // namespace

std::optional<std::string> choose_owner_label(const owner::OwnerState& state,
                                              const std::vector<OwnerCandidate>& displays) {
  if (displays.empty()) return std::nullopt;
  if (auto current = state.label())
    if (auto n = display_number(*current))
      if (std::any_of(displays.begin(), displays.end(), [&](const OwnerCandidate& d) { return d.first == *n; }))
        return current;
  for (const auto& [id, is_main] : displays)
    if (is_main) return windows_overlay_window::overlay_label(id);
  auto smallest = std::min_element(displays.begin(), displays.end(),
                                   [](const OwnerCandidate& a, const OwnerCandidate& b) { return a.first < b.first; });
  return windows_overlay_window::overlay_label(smallest->first);
}

void set_owner(owner::OwnerState& state, shell::App& app, const std::optional<std::string>& label) {
  auto epoch = state.change(label);
  if (!epoch) return;
  if (auto r = app.emit(owner::kOwnerChangedEvent, owner::owner_changed_payload(*epoch, label)); !r)
    base::log::warn(kLog, "overlay: owner change not announced: {}", r.error());
  if (auto delivery = app.try_state<owner::PresentationDelivery>())
    owner::spawn_stale_presentation_cancel(app, std::move(delivery), *epoch);
}

void build_overlays(shell::App& app) {
  auto state = app.try_state<owner::OwnerState>();
  if (!state) {
    base::log::warn(kLog, "overlay: owner state is not managed; no overlays built");
    return;
  }
  auto displays = app.displays();
  auto chosen = choose_owner_label(*state, candidates(displays));
  if (chosen) set_owner(*state, app, chosen);
  // Label and epoch read together, so no page gets the label of one change with the epoch of another.
  auto owner_now = state->snapshot();
  for (const auto& d : displays) {
    auto label = windows_overlay_window::overlay_label(d.id);
    if (app.window(label)) continue;
    auto built = windows_overlay_window::build_overlay_window(app, windows_overlay_window::overlay_display(d),
                                                              owner_now.label == label, owner_now.label,
                                                              owner_now.epoch);
    if (!built) base::log::warn(kLog, "overlay: could not build {}: {}", label, built.error());
  }
}

void on_overlay_close_requested(shell::App& app, std::string_view label) {
  auto state = app.try_state<owner::OwnerState>();
  if (!state) return;
  auto current = state->label();
  if (!current || *current != label) return;
  auto closing = display_number(label);
  std::vector<OwnerCandidate> others;
  for (const auto& d : app.displays())
    if (!closing || d.id != *closing) others.emplace_back(d.id, d.primary);
  if (auto next = choose_owner_label(*state, others)) set_owner(*state, app, next);
}

}  // namespace app_lib::windows_overlay
