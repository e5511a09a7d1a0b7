// The first-run presentation state as the pages change it, and its check after each overlay
// build: a display chosen for the account or the review step that has gone is forgotten.
#include <algorithm>

#include "app_lib/first_run_rehearsal.hpp"
#include "app_lib/lib/first_run_records.hpp"
#include "app_lib/lib/window_roles.hpp"
#include "app_lib/setup_window.hpp"
#include "app_lib/windows_displays.hpp"
#include "app_lib/windows_overlay.hpp"

namespace app_lib::windows_overlay {
namespace {

using first_run_rehearsal::RehearsalValues;

void announce(shell::App& app, const RehearsalValues& values) {
  (void)app.emit(kFirstRunPresentationEvent, lib::rehearsal_context_json(lib::rehearsal_context(values)));
}

// The action's change, or its refusal; `ids` is the display list of this moment.
std::expected<void, std::string> apply(RehearsalValues& v, std::string_view action, std::optional<std::uint32_t> display,
                                       std::string_view caller, const std::vector<std::uint32_t>& ids,
                                       const setup_window::SetupWindow* setup) {
  const bool enabled = v.generation != 0;
  if (action == "pin") {
    if (!display) return std::unexpected(std::string("A setup display is required"));
    const bool listed = std::find(ids.begin(), ids.end(), *display) != ids.end();
    const auto setup_display = setup ? setup->snapshot().display_id : std::nullopt;
    if (!listed || caller != lib::kSetupLabel || setup_display != display)
      return std::unexpected(std::string("The setup display is unavailable"));
    v.account_display_id = display;
  } else if (action == "review" && enabled) {
    v.review_requested = true;
    v.review_error = false;
    v.review_display_id = display;
  } else if (action == "dismiss" && enabled) {
    v.dismissed = v.generation;
  } else if (action == "review-error") {
    v.review_error = true;
  } else if (action == "review-retry") {
    v.review_error = false;
    ++v.review_attempt;
  } else if (action == "brand-complete") {
    v.brand_completed = true;
  } else if (action == "brand-consumed") {
    v.brand_completed = false;
  } else if (action == "review-complete") {
    v.review_requested = false;
  } else {
    return std::unexpected(std::string("Unknown first-run presentation action"));
  }
  ++v.revision;
  return {};
}

}  // namespace

std::expected<void, std::string> first_run_presentation_update(shell::App& app, std::string_view caller,
                                                               first_run_rehearsal::FirstRunRehearsal& state,
                                                               std::string_view action,
                                                               std::optional<std::uint32_t> display_id) {
  if (!app.window(caller)) return std::unexpected(std::string("Unknown presentation window"));
  // The display list is read before the state's lock is taken.
  const auto ids = action == "pin" ? windows_displays::display_ids(app) : std::vector<std::uint32_t>{};
  const auto setup = app.try_state<setup_window::SetupWindow>();
  std::expected<void, std::string> outcome;
  RehearsalValues after;
  // Lock order: the first-run state, then the setup window's.
  state.update([&](RehearsalValues& v) {
    RehearsalValues changed = v;
    outcome = apply(changed, action, display_id, caller, ids, setup.get());
    if (outcome) v = changed;
    after = v;
  });
  if (outcome) announce(app, after);
  return outcome;
}

void emit_first_run_presentation(shell::App& app, const std::vector<std::uint32_t>& present) {
  auto state = app.try_state<first_run_rehearsal::FirstRunRehearsal>();
  if (!state || present.empty()) return;
  const auto gone = [&](const std::optional<std::uint32_t>& id) {
    return id && std::find(present.begin(), present.end(), *id) == present.end();
  };
  bool cleared = false;
  RehearsalValues after;
  state->update([&](RehearsalValues& v) {
    if (gone(v.account_display_id)) {
      v.account_display_id.reset();
      cleared = true;
    }
    if (gone(v.review_display_id)) {
      v.review_display_id.reset();
      cleared = true;
    }
    if (cleared) ++v.revision;
    after = v;
  });
  if (cleared) announce(app, after);
}

}  // namespace app_lib::windows_overlay
