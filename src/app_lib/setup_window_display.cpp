#include "app_lib/setup_window_display.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "app_lib/lib/window_roles.hpp"
#include "app_lib/owner/owner.hpp"

namespace app_lib::setup_window_display {
namespace {

nlohmann::ordered_json number(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace

SetupDisplay setup_display(const shell::Display& d) {
  SetupDisplay s;
  s.id = d.id;
  s.is_main = d.primary;
  s.work_x = d.work_area.x;
  s.work_y = d.work_area.y;
  s.work_width = d.work_area.width;
  s.work_height = d.work_area.height;
  s.scale_factor = d.scale_factor;
  return s;
}

std::string display_globals_script(const SetupDisplay& d, const shell::App& app) {
  auto owner = owner::current_owner(app);
  bool bounded = app.window(lib::kSetupLabel).has_value() && lib::is_first_run_card_host(app, lib::kSetupLabel);
  nlohmann::ordered_json g = nlohmann::ordered_json::object();
  g["__KORVEL_SURFACE__"] = "setup";
  g["__KORVEL_SETUP_BOUNDED__"] = bounded;
  g["__KORVEL_OWNER__"] = false;
  g["__KORVEL_OWNER_LABEL__"] = owner.label ? nlohmann::ordered_json(*owner.label) : nlohmann::ordered_json(nullptr);
  g["__KORVEL_OWNER_EPOCH__"] = owner.epoch;
  g["__KORVEL_DISPLAY_ID__"] = d.id;
  g["__KORVEL_DISPLAY_IS_MAIN__"] = d.is_main;
  g["__KORVEL_DISPLAY_IS_BUILTIN__"] = d.is_builtin;
  g["__KORVEL_DISPLAY_HAS_NOTCH__"] = d.has_notch;
  g["__KORVEL_DISPLAY_NOTCH_WIDTH__"] = number(d.notch_width);
  g["__KORVEL_DISPLAY_NOTCH_HEIGHT__"] = number(d.notch_height);
  g["__KORVEL_WORK_AREA_X__"] = number(d.work_x / d.scale_factor);
  g["__KORVEL_WORK_AREA_Y__"] = number(d.work_y / d.scale_factor);
  g["__KORVEL_WORK_AREA_WIDTH__"] = number(d.work_width / d.scale_factor);
  g["__KORVEL_WORK_AREA_HEIGHT__"] = number(d.work_height / d.scale_factor);
  return "Object.assign(window, " + g.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ");";
}

}  // namespace app_lib::setup_window_display
