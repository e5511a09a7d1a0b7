#include "app_lib/windows_overlay.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app_lib/first_run_geometry.hpp"
#include "app_lib/lib/window_roles.hpp"
#include "app_lib/owner/stale_presentations.hpp"
#include "app_lib/user_input_idle.hpp"
#include "app_lib/windows_displays.hpp"
#include "app_lib/windows_overlay_window.hpp"
#include "base/log.hpp"

namespace app_lib::windows_overlay {
namespace {

constexpr std::string_view kLog = "app_lib::windows_overlay";
constexpr std::string_view kLabelPrefix = "display-";

std::mutex& build_lock() {
  static std::mutex m;
  return m;
}

bool rects_equal(const shell::Rect& a, const shell::Rect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Card hosts of the first run keep their place and survive the loss of their display.
std::vector<std::uint32_t> card_host_ids(const shell::App& app) { return first_run_geometry::card_hosts(app); }

}  // namespace

std::vector<shell::Display> OverlayState::clone_locked() const {
  std::lock_guard lock(m_);
  return displays_;
}

void OverlayState::replace(std::vector<shell::Display> displays) {
  std::lock_guard lock(m_);
  displays_ = std::move(displays);
}

std::optional<std::uint32_t> parse_display_label(std::string_view label) {
  if (!label.starts_with(kLabelPrefix)) return std::nullopt;
  auto digits = label.substr(kLabelPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string> choose_owner_label(const owner::OwnerState& state,
                                              const std::vector<OwnerCandidate>& displays) {
  if (displays.empty()) return std::nullopt;
  if (auto current = state.label())
    if (auto n = parse_display_label(*current))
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
  std::lock_guard build(build_lock());
  auto displays = windows_displays::list_displays(app);
  if (displays.empty()) {
    base::log::error(kLog, "overlay: no monitors reported; not building any overlay window");
    return;
  }
  auto state = app.try_state<owner::OwnerState>();
  if (!state) {
    base::log::error(kLog, "overlay: owner state is not managed; cannot build overlays");
    return;
  }
  const auto hosts = card_host_ids(app);
  std::vector<OwnerCandidate> candidates;
  for (const auto& d : displays) candidates.emplace_back(d.id, d.primary);
  for (auto id : hosts)
    if (std::none_of(candidates.begin(), candidates.end(), [&](const OwnerCandidate& c) { return c.first == id; }))
      candidates.emplace_back(id, false);
  if (auto chosen = choose_owner_label(*state, candidates)) set_owner(*state, app, chosen);
  // Label and epoch read together, so no page gets the label of one change with the epoch of another.
  const auto owner_now = state->snapshot();

  std::set<std::string, std::less<>> expected;
  for (const auto& d : displays) {
    auto label = windows_overlay_window::overlay_label(d.id);
    expected.insert(label);
    const auto overlay = windows_overlay_window::overlay_display(d);
    if (!app.window(label)) {
      auto built = windows_overlay_window::build_overlay_window(app, overlay, owner_now.label == label, owner_now.label,
                                                                owner_now.epoch);
      if (!built) base::log::error(kLog, "overlay: failed to create {}: {}", label, built.error());
      continue;
    }
    if (!lib::is_first_run_card_host(app, label)) {
      if (auto r = windows_overlay_window::place_overlay(app, overlay); !r)
        base::log::warn(kLog, "overlay: could not reposition {}: {}", label, r.error());
    }
    windows_overlay_window::restamp_display_metrics(app, overlay);
  }

  for (const auto& label : app.window_labels()) {
    if (label.size() < kLabelPrefix.size() || !label.starts_with(kLabelPrefix) || expected.contains(label)) continue;
    if (lib::is_first_run_card_host(app, label)) continue;
    base::log::info(kLog, "overlay: closing {}; its monitor is gone", label);
    first_run_geometry::release_card_host(app, label);
    // The pages stop showing the closed overlay's cursor-input presence.
    (void)cursor_input_presence::emit_presence(app, label);
    if (!app.close_window(label)) base::log::warn(kLog, "overlay: could not close {}: no such window", label);
  }

  std::vector<std::uint32_t> present;
  for (const auto& d : displays) present.push_back(d.id);
  emit_first_run_presentation(app, present);
  if (auto overlays = app.try_state<OverlayState>()) overlays->replace(std::move(displays));
}

bool topology_differs(const std::vector<shell::Display>& a, const std::vector<shell::Display>& b) {
  if (a.size() != b.size()) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.id != y.id || !rects_equal(x.work_area, y.work_area) || !rects_equal(x.bounds, y.bounds) ||
        !(x.scale_factor == y.scale_factor) || x.primary != y.primary)
      return true;
  }
  return false;
}

bool TopologyWatcher::tick(shell::App& app) {
  auto displays = windows_displays::list_displays(app);
  if (displays.empty()) {
    previous_.reset();
    return false;
  }
  auto overlays = app.try_state<OverlayState>();
  if (!overlays) return false;
  const auto hosts = card_host_ids(app);
  bool stale = false;
  for (const auto& label : app.window_labels()) {
    auto id = parse_display_label(label);
    if (!id) continue;
    const bool listed = std::any_of(displays.begin(), displays.end(), [&](const shell::Display& d) { return d.id == *id; });
    if (!listed && std::find(hosts.begin(), hosts.end(), *id) == hosts.end()) stale = true;
  }
  if (!stale && !topology_differs(displays, overlays->clone_locked())) {
    previous_.reset();
    return false;
  }
  if (!previous_ || topology_differs(*previous_, displays)) {
    previous_ = std::move(displays);  // the new topology must hold for one more tick
    return false;
  }
  base::log::info(kLog, "overlay: monitor topology changed; rebuilding overlays");
  build_overlays(app);
  previous_.reset();
  return true;
}

void spawn_topology_watcher(shell::App app) {
  std::thread([app]() mutable {
    TopologyWatcher watcher;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      try {
        watcher.tick(app);
      } catch (const std::exception& e) {
        base::log::error(kLog, "overlay: display watcher tick failed: {}", e.what());
      }
    }
  }).detach();
}

void on_overlay_destroyed(shell::App& app, std::string_view label) {
  first_run_geometry::release_card_host(app, label);
  auto state = app.try_state<owner::OwnerState>();
  auto overlays = app.try_state<OverlayState>();
  if (!state || !overlays) return;
  auto current = state->label();
  if (!current || *current != label) return;
  auto closing = parse_display_label(label);
  std::vector<OwnerCandidate> others;
  for (const auto& d : overlays->clone_locked())
    if (!closing || d.id != *closing) others.emplace_back(d.id, d.primary);
  if (auto next = choose_owner_label(*state, others)) set_owner(*state, app, next);
}

void on_overlay_window_event(shell::App& app, const shell::WindowEvent& event) {
  if (!parse_display_label(event.label)) return;
  if (event.kind == shell::WindowEvent::Kind::CloseRequested) {
    // An overlay never closes on request; the pages decide what a close means.
    event.prevent_close();
    (void)app.emit("workspace-close-requested", nlohmann::ordered_json::object());
  } else if (event.kind == shell::WindowEvent::Kind::Destroyed) {
    on_overlay_destroyed(app, event.label);
  }
}

}  // namespace app_lib::windows_overlay
