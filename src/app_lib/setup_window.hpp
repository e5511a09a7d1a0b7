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
  };
  Snapshot snapshot() const;
  void set_active(bool active);
  // Marks the setup page presented anew: active, generation + 1. Returns the new generation.
  std::uint64_t begin_presentation();
  void save_geometry(const shell::Rect& rect);

 private:
  mutable std::mutex m_;
  Snapshot s_;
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

}  // namespace app_lib::setup_window
