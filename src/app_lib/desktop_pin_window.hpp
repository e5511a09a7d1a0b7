#pragma once
// Desktop pin windows ("pin-<frameId>"): the registry of open pins, the caller check of the pin
// operations and the pin window's start-up script.
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace app_lib::desktop_pin_window {

inline constexpr std::string_view kInvalidFrameId = "Invalid frame id for a desktop pin";
inline constexpr std::string_view kPinCallerRefusal = "This window may not change that desktop pin";

enum class PinMaterial { Glass, Acrylic, Solid };
std::string_view material_name(PinMaterial material);  // "glass", "acrylic", "solid"

struct PinRecord {
  std::string frame_id;
  std::string project_id;
  PinMaterial material = PinMaterial::Glass;
};

// The process-wide registry of open pins, keyed by window label.
class PinRegistry {
 public:
  static PinRegistry& instance();
  void insert(std::string label, PinRecord record);
  std::optional<PinRecord> find(std::string_view label) const;
  bool remove(std::string_view label);

 private:
  mutable std::mutex m_;
  std::map<std::string, PinRecord, std::less<>> pins_;
};

// Forgets a closed pin; a label without an entry changes nothing.
void forget_pin_record(std::string_view label);

// The caller check of a pin operation: a valid frame id, and a caller with the overlay role or,
// when `allow_own_window`, the pin's own window. Gives the pin's window label.
std::expected<std::string, std::string> authorize_pin_caller(std::string_view caller, std::string_view frame_id,
                                                             bool allow_own_window);

// "Object.assign(window, {__KORVEL_SURFACE__, __KORVEL_PIN__, __KORVEL_OWNER__,
// __KORVEL_OWNER_LABEL__, __KORVEL_OWNER_EPOCH__});" then the context-menu script. The owner
// label and epoch are read under one acquisition.
std::string pin_startup_script(const PinRecord& pin, const shell::App& app);

// Creates "pin-<frameId>" loading "index-desktop.html" with its start-up script and registers it.
std::expected<shell::WindowRecord, std::string> build_pin_window(shell::App& app, const PinRecord& pin,
                                                                 shell::Rect bounds);

// The pin commands' bodies (arguments already checked by their rows): an overlay window opens a
// pin "pin-<frameId>" fitted onto a display; an overlay or the pin itself moves or closes it.
// Errors: the caller check's texts, "Invalid project id for a desktop pin", "No display is
// available for a desktop pin", "That frame is not pinned to the desktop", and "The desktop pin
// change was interrupted" when the main-thread job is lost.
void open_desktop_pin(shell::Invoke call);
void set_desktop_pin_rect(shell::Invoke call);
void close_desktop_pin(shell::Invoke call);

}  // namespace app_lib::desktop_pin_window
