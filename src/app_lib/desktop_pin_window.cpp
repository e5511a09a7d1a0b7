#include "app_lib/desktop_pin_window.hpp"

#include <nlohmann/json.hpp>

#include "app_lib/release_channel/release_channel.hpp"
#include "app_lib/lib/window_roles.hpp"
#include "app_lib/owner/owner.hpp"
#include "app_lib/owner/page_globals.hpp"
#include "app_lib/windows_overlay_window.hpp"

namespace app_lib::desktop_pin_window {

std::string_view material_name(PinMaterial material) {
  switch (material) {
    case PinMaterial::Glass: return "glass";
    case PinMaterial::Acrylic: return "acrylic";
    case PinMaterial::Solid: return "solid";
  }
  return "solid";
}

PinRegistry& PinRegistry::instance() {
  static PinRegistry registry;
  return registry;
}

void PinRegistry::insert(std::string label, PinRecord record) {
  std::lock_guard lock(m_);
  pins_.insert_or_assign(std::move(label), std::move(record));
}

std::optional<PinRecord> PinRegistry::find(std::string_view label) const {
  std::lock_guard lock(m_);
  auto it = pins_.find(label);
  if (it == pins_.end()) return std::nullopt;
  return it->second;
}

bool PinRegistry::remove(std::string_view label) {
  std::optional<PinRecord> removed;  // destroyed after the lock is released
  std::lock_guard lock(m_);
  auto it = pins_.find(label);
  if (it == pins_.end()) return false;
  removed = std::move(it->second);
  pins_.erase(it);
  return true;
}

void forget_pin_record(std::string_view label) { PinRegistry::instance().remove(label); }

std::expected<std::string, std::string> authorize_pin_caller(std::string_view caller, std::string_view frame_id,
                                                             bool allow_own_window) {
  if (!lib::valid_pin_frame_id(frame_id)) return std::unexpected(std::string(kInvalidFrameId));
  std::string label = "pin-" + std::string(frame_id);
  if (lib::has_overlay_role(caller)) return label;
  if (allow_own_window && caller == label) return label;
  return std::unexpected(std::string(kPinCallerRefusal));
}

std::string pin_startup_script(const PinRecord& pin, const shell::App& app) {
  auto owner = owner::current_owner(app);
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["frameId"] = pin.frame_id;
  record["projectId"] = pin.project_id;
  record["material"] = material_name(pin.material);
  nlohmann::ordered_json g = nlohmann::ordered_json::object();
  g["__KORVEL_SURFACE__"] = "pin";
  g["__KORVEL_PIN__"] = std::move(record);
  g["__KORVEL_OWNER__"] = false;
  g["__KORVEL_OWNER_LABEL__"] = owner.label ? nlohmann::ordered_json(*owner.label) : nlohmann::ordered_json(nullptr);
  g["__KORVEL_OWNER_EPOCH__"] = owner.epoch;
  return "Object.assign(window, " + g.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ");" +
         owner::context_menu_script();
}

std::expected<shell::WindowRecord, std::string> build_pin_window(shell::App& app, const PinRecord& pin,
                                                                 shell::Rect bounds) {
  if (!lib::valid_pin_frame_id(pin.frame_id)) return std::unexpected(std::string(kInvalidFrameId));
  shell::WindowOptions o;
  o.label = "pin-" + pin.frame_id;
  o.url = shell::WebviewUrl::app(std::string(windows_overlay_window::kOverlayPage));
  o.position = shell::Position{bounds.x, bounds.y};
  o.size = shell::Size{bounds.width, bounds.height};
  o.focused = false;
  o.decorations = false;
  o.transparent = true;
  o.skip_taskbar = true;
  o.initialization_scripts.push_back(pin_startup_script(pin, app));
  o.initialization_scripts.push_back(release_channel::channel_init_script(app));
  auto built = app.create_window(std::move(o));
  if (built) PinRegistry::instance().insert(built->label, pin);
  return built;
}

}  // namespace app_lib::desktop_pin_window
