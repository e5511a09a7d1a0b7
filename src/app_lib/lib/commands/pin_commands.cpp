// Desktop pin commands: an overlay opens, moves and closes pins; a pin's own page may move and
// close itself. The window work runs on the main thread.
#include "app_lib/desktop_occupied.hpp"
#include <cmath>
#include <limits>

#include "app_lib/desktop_pin_window.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/window_roles.hpp"
#include "app_lib/window_restore.hpp"
#include "app_lib/windows_desktop_pin.hpp"

namespace app_lib::lib::commands {

namespace {

namespace pins = desktop_pin_window;
constexpr std::string_view kInterrupted = "The desktop pin change was interrupted";
constexpr std::string_view kNoDisplay = "No display is available for a desktop pin";
constexpr std::string_view kNotPinned = "That frame is not pinned to the desktop";
constexpr std::string_view kInvalidProject = "Invalid project id for a desktop pin";

// The row's own reader, so a malformed rectangle fails the call with the argument error.
struct OverlayRectArg {
  shell::Rect rect;
};
void json_read(const base::json::Node& node, OverlayRectArg& out) {
  auto rect = windows_desktop_pin::read_overlay_rect(node.to_value());
  if (!rect) node.fail(std::move(rect.error()));
  out.rect = *rect;
}

double to_physical(double logical, double scale) {
  const double v = std::round(logical * scale);
  if (std::isnan(v)) return 0;
  return std::clamp(v, double(std::numeric_limits<std::int32_t>::min()), double(std::numeric_limits<std::int32_t>::max()));
}

// Fits the rectangle and places the pin's window there (physical pixels), showing it.
std::expected<windows_desktop_pin::PlacedPin, std::string> place(shell::App& app, const std::string& label,
                                                                 const shell::Rect& requested) {
  auto placed = windows_desktop_pin::place_pin_rect(requested, windows_desktop_pin::pin_work_areas(app));
  if (!placed) return std::unexpected(std::string(kNoDisplay));
  const double s = placed->scale;
  const bool found = app.update_window(label, [&](shell::WindowRecord& w) {
    w.position = shell::Position{to_physical(placed->rect.x, s), to_physical(placed->rect.y, s)};
    w.size = shell::Size{to_physical(placed->rect.width, s), to_physical(placed->rect.height, s)};
  });
  if (!found) return std::unexpected(std::string(kNotPinned));
  (void)app.set_visible(label, true);
  return *placed;
}

const nlohmann::json& body_of(const shell::Invoke& call) { return std::get<nlohmann::json>(call.body); }

}  // namespace

}  // namespace app_lib::lib::commands

namespace app_lib::desktop_pin_window {

using namespace app_lib::lib::commands;

void open_desktop_pin(shell::Invoke call) {
  const auto& body = body_of(call);
  const auto frame = body.at("frameId").get<std::string>();
  const auto project = body.at("projectId").get<std::string>();
  auto rect = windows_desktop_pin::read_overlay_rect(body.at("rect"));
  if (!rect) {
    call.responder.reject(rect.error());
    return;
  }
  auto label = authorize_pin_caller(call.window_label, frame, /*allow_own_window=*/false);
  if (!label) {
    call.responder.reject(label.error());
    return;
  }
  if (!lib::valid_pin_frame_id(project)) {
    call.responder.reject(std::string(kInvalidProject));
    return;
  }
  shell::App app = call.app;
  lib::answer_on_main(call.app, call.responder, std::string(kInterrupted),
                      [app, label = *label, frame, project, rect = *rect]() mutable -> shell::InvokeResult {
                        if (!windows_desktop_pin::place_pin_rect(rect, windows_desktop_pin::pin_work_areas(app)))
                          return std::unexpected(std::string(kNoDisplay));
                        if (!app.window(label)) {
                          PinRecord record{frame, project, PinMaterial::Solid};
                          auto built = build_pin_window(app, record, shell::Rect{});
                          if (!built) return std::unexpected(built.error());
                          (void)app.set_visible(label, false);
                        }
                        auto placed = place(app, label, rect);
                        if (!placed) return std::unexpected(placed.error());
                        return nullptr;
                      });
}

void set_desktop_pin_rect(shell::Invoke call) {
  const auto& body = body_of(call);
  const auto frame = body.at("frameId").get<std::string>();
  auto rect = windows_desktop_pin::read_overlay_rect(body.at("rect"));
  if (!rect) {
    call.responder.reject(rect.error());
    return;
  }
  auto label = authorize_pin_caller(call.window_label, frame, /*allow_own_window=*/true);
  if (!label) {
    call.responder.reject(label.error());
    return;
  }
  shell::App app = call.app;
  lib::answer_on_main(call.app, call.responder, std::string(kInterrupted),
                      [app, label = *label, rect = *rect]() mutable -> shell::InvokeResult {
                        if (!app.window(label)) return std::unexpected(std::string(kNotPinned));
                        auto placed = place(app, label, rect);
                        if (!placed) return std::unexpected(placed.error());
                        auto record = PinRegistry::instance().find(label);
                        return std::string(material_name(record ? record->material : PinMaterial::Solid));
                      });
}

void close_desktop_pin(shell::Invoke call) {
  const auto frame = body_of(call).at("frameId").get<std::string>();
  auto label = authorize_pin_caller(call.window_label, frame, /*allow_own_window=*/true);
  if (!label) {
    call.responder.reject(label.error());
    return;
  }
  shell::App app = call.app;
  lib::answer_on_main(call.app, call.responder, std::string(kInterrupted),
                      [app, label = *label]() mutable -> shell::InvokeResult {
                        forget_pin_record(label);
                        (void)app.close_window(label);
                        return nullptr;
                      });
}

}  // namespace app_lib::desktop_pin_window

namespace app_lib::lib::commands {

void register_pin_commands(CommandTable& table) {
  // What of the desktop a new pin should not cover; read off the calling thread.
  table.add(async(
      "desktop_occupied_rects",
      [](CallingWindow window) -> std::expected<nlohmann::ordered_json, std::string> {
        if (auto allowed = lib::require_overlay_or_pin(window.label, desktop_occupied::kRefused); !allowed)
          return std::unexpected(std::move(allowed.error()));
        auto rects = desktop_occupied::scan_occupied_rects(window.app, window.label);
        if (!rects) return std::unexpected(std::move(rects.error()));
        return desktop_occupied::to_json(*rects);
      },
      Window{}));
  table.add(delegated_async("open_desktop_pin", &desktop_pin_window::open_desktop_pin, Window{}, Json<std::string>{"frameId"},
                            Json<std::string>{"projectId"},
                            Json<OverlayRectArg>{"rect", "OverlayRect", nlohmann::json::array({0, 0, 200, 150})}));
  table.add(delegated_async("set_desktop_pin_rect", &desktop_pin_window::set_desktop_pin_rect, Window{}, Json<std::string>{"frameId"},
                            Json<OverlayRectArg>{"rect", "OverlayRect", nlohmann::json::array({0, 0, 200, 150})},
                            Json<std::optional<OverlayRectArg>>{"plate", "OverlayRect",
                                                                nlohmann::json::array({0, 0, 200, 150})}));
  table.add(delegated_async("close_desktop_pin", &desktop_pin_window::close_desktop_pin, Window{}, Json<std::string>{"frameId"}));
  // The pin's page draws its own light or dark look; here only the caller is checked.
  table.add(async(
      "set_desktop_pin_appearance",
      [](CallingWindow window, std::string frame, bool) -> boost::asio::awaitable<std::expected<void, std::string>> {
        auto label = desktop_pin_window::authorize_pin_caller(window.label, frame, /*allow_own_window=*/true);
        if (!label) co_return std::unexpected(label.error());
        if (!window.app.window(*label)) co_return std::unexpected(std::string(kNotPinned));
        co_return std::expected<void, std::string>{};
      },
      Window{}, Json<std::string>{"frameId"}, Json<bool>{"dark"}));
  table.add(async(
      "restore_desktop_window",
      [](CallingWindow window, window_restore::WindowOpener opener) -> boost::asio::awaitable<std::expected<void, std::string>> {
        co_return window_restore::restore_desktop_window(window.app, window.label, opener);
      },
      Window{}, Json<window_restore::WindowOpener>{"opener", "WindowOpener", nlohmann::json("user")}));
}

}  // namespace app_lib::lib::commands
