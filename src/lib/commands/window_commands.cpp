// Window, overlay and glass commands. Overlay levels and native glass are not offered on this
// platform: those commands decode their arguments and answer at once.
#include "lib/commands/define.hpp"
#include "lib/commands/modules.hpp"

namespace app_lib::lib::commands {

namespace {

// One rectangle of glass behind a page's content. The morph's shape belongs to the glass
// renderer, which this platform lacks: it is taken as any JSON value.
struct NativeGlassRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::optional<double> corner_radius;
  std::optional<nlohmann::json> morph;
};

constexpr auto json_record(const NativeGlassRect*) {
  using T = NativeGlassRect;
  namespace j = base::json;
  return j::record<T>("NativeGlassRect", j::field<&T::x>("x"), j::field<&T::y>("y"), j::field<&T::width>("width"),
                      j::field<&T::height>("height"), j::field<&T::corner_radius>("cornerRadius"),
                      j::field<&T::morph>("morph"));
}

// What the glass renderer reports: nothing is drawn here.
nlohmann::ordered_json unsupported_glass_state() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["mode"] = "unsupported";
  out["surfaceCount"] = 0;
  out["morphs"] = false;
  out["morphStartReceipts"] = false;
  return out;
}

nlohmann::ordered_json set_native_glass_rects(CallingWindow, std::vector<NativeGlassRect>, std::optional<std::string>,
                                              std::optional<double>, std::optional<double>, std::optional<double>,
                                              std::optional<std::string>) {
  return unsupported_glass_state();
}

}  // namespace

void register_window_commands(CommandTable& table) {
  table.add(sync("restore_overlay_level", [](shell::App) {}, AppHandle{}));
  table.add(sync("set_native_glass_demo", [](CallingWindow, bool) { return "unsupported"; }, Window{},
                 Json<bool>{"visible"}));
  table.add(sync("set_native_glass_rects", &set_native_glass_rects, Window{},
                 Json<std::vector<NativeGlassRect>>{"rects"}, Json<std::optional<std::string>>{"appearance"},
                 Json<std::optional<double>>{"materialAlpha"}, Json<std::optional<double>>{"viewportWidth"},
                 Json<std::optional<double>>{"viewportHeight"}, Json<std::optional<std::string>>{"traceId"}));
}

}  // namespace app_lib::lib::commands
