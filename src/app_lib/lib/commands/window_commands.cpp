// Window, overlay and glass commands. Overlay levels and native glass are not offered on this
// platform: those commands decode their arguments and answer at once.
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/visual_records.hpp"
#include "app_lib/lib/window_roles.hpp"

namespace app_lib::lib::commands {

namespace {

// One element of `rects`, read with the glass record's own reader.
struct GlassRect {
  NativeGlassRect rect;
};
void json_read(const base::json::Node& node, GlassRect& out) {
  auto rect = read_native_glass_rect(node.to_value());
  if (!rect) node.fail(std::move(rect.error()));
  out.rect = std::move(*rect);
}

// The rectangles are checked and dropped: nothing is drawn here.
nlohmann::ordered_json set_native_glass_rects(CallingWindow, std::vector<GlassRect>, std::optional<std::string>,
                                              std::optional<double>, std::optional<double>, std::optional<double>,
                                              std::optional<std::string>) {
  return native_glass_unsupported();
}

}  // namespace

void register_window_commands(CommandTable& table) {
  table.add(sync(
      "set_click_through",
      [](CallingWindow window, bool enabled) { return apply_click_through(window.app, window.label, enabled); },
      Window{}, Json<bool>{"enabled"}));
  table.add(sync(
      "desktop_pin_primary_button_down", [](CallingWindow window) { return is_primary_button_down(window.label); },
      Window{}));
  table.add(sync("restore_overlay_level", [](shell::App) {}, AppHandle{}));
  table.add(sync("set_native_glass_demo", [](CallingWindow, bool) { return "unsupported"; }, Window{},
                 Json<bool>{"visible"}));
  table.add(sync("set_native_glass_rects", &set_native_glass_rects, Window{},
                 Json<std::vector<GlassRect>>{"rects", "list of NativeGlassRect"},
                 Json<std::optional<std::string>>{"appearance"}, Json<std::optional<double>>{"materialAlpha"},
                 Json<std::optional<double>>{"viewportWidth"}, Json<std::optional<double>>{"viewportHeight"},
                 Json<std::optional<std::string>>{"traceId"}));
}

}  // namespace app_lib::lib::commands
