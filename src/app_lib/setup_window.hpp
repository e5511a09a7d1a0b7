#pragma once
// The setup window ("setup"): its state and its building.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "app_lib/setup_window_display.hpp"

namespace app_lib::setup_window {

inline constexpr std::string_view kSetupTitle = "Korvel Setup";

// One per process, managed by the shell. `active`: the setup page is being presented;
// `generation`: counts the presentations.
class SetupWindow {
 public:
  struct Snapshot {
    bool active = false;
    std::uint64_t generation = 0;
    std::optional<shell::Rect> saved_geometry;
    std::optional<std::string> presentation_id;
    std::optional<std::uint32_t> display_id;
    bool raised = false;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() const;
  // An activation (or, with `active` false, a deactivation) under one acquisition: the state
  // before it, and whether it is fresh (a new activation under another presentation id, which
  // clears the saved geometry). A repeated activation changes only the id; a deactivation keeps it.
  struct Activation {
    Snapshot before;
    bool fresh = false;
  };
  Activation activate(bool active, std::optional<std::string> presentation_id);
  // Puts the whole state back (a failed activation).
  void restore(const Snapshot& state);
  void set_active(bool active);
  // Marks the setup page presented anew: active, generation + 1. Returns the new generation.
  std::uint64_t begin_presentation();
  void save_geometry(const shell::Rect& rect);
  // The display the setup window was placed on (what the first run's "pin" checks against).
  void record_display(std::uint32_t display_id);
  // True the first time only: the window-event handler is attached once per process.
  bool take_attach();

 private:
  mutable std::mutex m_;
  Snapshot s_;
  bool attached_ = false;
};

// The setup window's start-up script: the display globals, the setup flag and generation, then
// the context-menu script.
std::string setup_startup_script(const setup_window_display::SetupDisplay& display, const shell::App& app,
                                 bool active, std::uint64_t generation);

// Builds the setup window on `display` for the window `caller`, which must be the current
// desktop owner (the guard's text is returned unchanged). "a window with label `setup` already
// exists" when it is open.
std::expected<shell::WindowRecord, std::string> build_setup_window(shell::App& app, std::string_view caller,
                                                                   const setup_window_display::SetupDisplay& display);

// Body of "set_setup_window" (main thread): the caller must be the desktop owner and the id 1 to
// 200 bytes ("Invalid setup presentation identity"). Builds the hidden window on the first
// activation, moves it onto the display's work area on a fresh one, re-applies the saved
// geometry to a hidden window on a repeated one, hides it on a deactivation, then tells the page
// its state. Any failure after the state changed puts the state back.
std::expected<void, std::string> present_setup_window(shell::App& app, std::string_view caller, bool active,
                                                      const std::string& presentation_id);

// The setup window's events: a close request is refused and announced as
// "korvel://setup-window-close-requested"; its destruction ends the presentation and is
// announced as "korvel://setup-window-destroyed" (both with a null payload).
void on_setup_window_event(shell::App& app, const shell::WindowEvent& event);

// Body of "setup_window_ready" (main thread): only the "setup" window may call it. False for a
// generation that is not the current active one; true once the window is visible (shown and
// focused now, or already).
std::expected<bool, std::string> show_when_ready(shell::App& app, std::string_view caller, std::uint64_t generation);

}  // namespace app_lib::setup_window
