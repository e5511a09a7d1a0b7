#pragma once
// The display the setup window stands on, and the page globals that describe it.
#include <cstdint>
#include <string>

#include "shell/app.hpp"

namespace app_lib::setup_window_display {

// The work area and notch in physical pixels.
struct SetupDisplay {
  std::uint32_t id = 0;
  bool is_main = false;
  bool is_builtin = false;
  bool has_notch = false;
  double notch_width = 0;
  double notch_height = 0;
  double work_x = 0;
  double work_y = 0;
  double work_width = 0;
  double work_height = 0;
  double scale_factor = 1;
};

SetupDisplay setup_display(const shell::Display& display);

// "Object.assign(window, " + the globals object + ");": surface "setup", whether the setup
// window is a first-run card host, the current owner label and epoch (read under one
// acquisition), the display's id, flags, notch size and work area divided by its scale factor.
std::string display_globals_script(const SetupDisplay& display, const shell::App& app);

}  // namespace app_lib::setup_window_display
