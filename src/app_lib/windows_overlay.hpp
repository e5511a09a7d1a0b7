#pragma once
// The per-display overlays as a set: choosing and changing the desktop owner, building the
// overlays of the current displays, the display watcher that rebuilds them once a new topology
// has held for a second, and the overlays' window events.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_lib/first_run_rehearsal.hpp"
#include "app_lib/owner/owner.hpp"
#include "shell/app.hpp"

namespace app_lib::windows_overlay {

// (display id, is-main flag), in the order of the display list.
using OwnerCandidate = std::pair<std::uint32_t, bool>;

// The display list the overlays were last built from (empty before the first build). Any
// thread; the lock is held only to copy or replace the list.
class OverlayState {
 public:
  std::vector<shell::Display> clone_locked() const;
  void replace(std::vector<shell::Display> displays);

 private:
  mutable std::mutex m_;
  std::vector<shell::Display> displays_;
};

// The display id of an overlay label: "display-", an optional "+", then a decimal number that
// fits in 32 bits unsigned; anything else is none.
std::optional<std::uint32_t> parse_display_label(std::string_view label);

// Keeps the current owner while its display is listed; otherwise the first main display, else
// the display with the smallest id; none for an empty list.
std::optional<std::string> choose_owner_label(const owner::OwnerState& state,
                                              const std::vector<OwnerCandidate>& displays);

// Changes the owner. A label equal to the stored one changes nothing. Otherwise the epoch grows
// by one, every window gets "korvel://owner-changed" and, when the presentation delivery is
// managed, the stale-presentation task is spawned on it (the change does not wait for it).
void set_owner(owner::OwnerState& state, shell::App& app, const std::optional<std::string>& label);

// One overlay per display: creates the missing ones, places and restamps the existing ones,
// destroys those whose display is gone (first-run card hosts excepted), chooses and announces
// the owner and records the list in OverlayState. An empty display list changes nothing. Builds
// never interleave (one process-wide lock), whichever thread runs them.
void build_overlays(shell::App& app);

// True when the lists differ in length, or pairwise in id, work area, bounds, scale (a NaN
// always differs) or the primary flag; names are not compared and an order change counts.
bool topology_differs(const std::vector<shell::Display>& a, const std::vector<shell::Display>& b);

// One step of the display watcher, run once a second: asks the pins to re-attach, then rebuilds
// the overlays when the displays differ from the last build (or an overlay is stale) and the
// same list was already seen one tick earlier. An empty list is never acted on.
class TopologyWatcher {
 public:
  // True when this tick rebuilt the overlays.
  bool tick(shell::App& app);

 private:
  std::optional<std::vector<shell::Display>> previous_;
};

// Starts the watcher on a thread of its own, a tick every second for the life of the process.
void spawn_topology_watcher(shell::App app);

// The window events of the overlays: a close request is refused and announced to the pages as
// "workspace-close-requested" {}; a destroyed owner overlay hands ownership to another display of
// the last build (none left: the label stays) and releases its card host.
void on_overlay_window_event(shell::App& app, const shell::WindowEvent& event);
// The same for one destroyed overlay label.
void on_overlay_destroyed(shell::App& app, std::string_view label);

inline constexpr std::string_view kFirstRunPresentationEvent = "korvel://first-run-presentation";

// "first_run_presentation_update": applies one action of the first-run pages to the rehearsal
// state and, when it applies, announces the new context to every page. "pin" records the setup
// window's display for the account step; "review" and "dismiss" need an enabled rehearsal.
// Failures: "Unknown presentation window", "A setup display is required", "The setup display is
// unavailable", "Unknown first-run presentation action"; a refused action changes nothing.
std::expected<void, std::string> first_run_presentation_update(shell::App& app, std::string_view caller,
                                                               first_run_rehearsal::FirstRunRehearsal& state,
                                                               std::string_view action,
                                                               std::optional<std::uint32_t> display_id);

// After an overlay build: forgets the account and review displays that are not in `present`
// (announcing the context once when one was forgotten). An empty list changes nothing.
void emit_first_run_presentation(shell::App& app, const std::vector<std::uint32_t>& present);

}  // namespace app_lib::windows_overlay
