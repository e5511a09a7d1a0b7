#include "app_lib/cursor_control/cursor_control_commands.hpp"

#include <limits>

#include "app_lib/companion_core/desktop_snapshot.hpp"
#include "app_lib/companion_core/presentation_delivery/acknowledgement_display.hpp"
#include "base/json/record.hpp"

namespace app_lib::cursor_control {

constexpr auto json_choices(const PointerControlPolicy*) {
  return base::json::choices("ask_every_task", "always_allow", "never_allow");
}
KORVEL_JSON_HOOKS(PointerControlPolicy)

namespace {

namespace pd = companion_core::presentation_delivery;

}  // namespace

std::expected<PointerPosition, std::string> pointer_position_from(
    const nlohmann::json& snapshot, const std::vector<platform::desktop::Monitor>& displays) {
  const nlohmann::json* cursor = snapshot.is_object() && snapshot.contains("cursor") ? &snapshot["cursor"] : nullptr;
  const auto member = [&](const char* key) -> const nlohmann::json* {
    if (cursor == nullptr || !cursor->is_object() || !cursor->contains(key)) return nullptr;
    return &(*cursor)[key];
  };
  const auto* screen = member("screen_id");
  if (screen == nullptr || !screen->is_number_unsigned() ||
      screen->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string(kPointerDisplayText));
  const auto* x = member("x");
  if (x == nullptr || !x->is_number()) return std::unexpected(std::string(kPointerXText));
  const auto* y = member("y");
  if (y == nullptr || !y->is_number()) return std::unexpected(std::string(kPointerYText));
  const auto id = static_cast<std::uint32_t>(screen->get<std::uint64_t>());
  double scale = 1;
  for (const auto& display : displays)
    if (display.id == id) {
      scale = display.scale_factor < 1 ? 1 : display.scale_factor;
      break;
    }
  return PointerPosition{x->get<double>() / scale, y->get<double>() / scale, id};
}

std::expected<PointerPosition, std::string> current_pointer_position(platform::desktop::Desktop& desktop) {
  return pointer_position_from(companion_core::desktop_snapshot::cursor_snapshot(desktop), desktop.monitors());
}

std::expected<void, std::string> cursor_control_ready(CursorControlState& state, const shell::App& app,
                                                      std::string_view window_label, std::string_view request_id,
                                                      std::uint32_t display_id, std::uint64_t owner_epoch) {
  if (auto sender = pd::verify_acknowledgement_display(app, window_label, display_id, owner_epoch); !sender)
    return std::unexpected(sender.error());
  return state.overlay_ready(request_id, display_id);
}

std::expected<void, std::string> cursor_control_respond(CursorControlState& state, const shell::App& app,
                                                        platform::desktop::Desktop& desktop,
                                                        std::string_view window_label, std::string_view request_id,
                                                        bool allow, bool always_allow, std::uint32_t display_id,
                                                        std::uint64_t owner_epoch) {
  std::optional<PointerPosition> pointer;
  if (allow) {
    auto position = current_pointer_position(desktop);
    if (!position) return std::unexpected(position.error());
    pointer = *position;
  }
  if (auto sender = pd::verify_acknowledgement_display(app, window_label, display_id, owner_epoch); !sender)
    return std::unexpected(sender.error());
  return state.overlay_respond(request_id, display_id, allow, always_allow, pointer);
}

nlohmann::ordered_json pointer_control_policy_status() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["policy"] = "ask_every_task";
  out["accessibility"] = false;
  out["postEvent"] = false;
  return out;
}

std::string set_pointer_control_policy(const shell::App& app, std::string_view window_label, std::uint32_t display_id,
                                       std::uint64_t owner_epoch) {
  auto sender = pd::verify_acknowledgement_display(app, window_label, display_id, owner_epoch);
  if (!sender) return sender.error();
  return std::string(*sender ? kPersistentPointerText : kOwnerPreferenceText);
}

}  // namespace app_lib::cursor_control
