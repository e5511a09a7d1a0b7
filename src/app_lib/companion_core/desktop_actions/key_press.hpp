#pragma once
// press_key: its parameters, the aim rule (exactly one of an element, a window or the system),
// the two checks that guard a system-wide key, the password-field guard and the result.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app_lib/companion_core/desktop_actions/key_combination.hpp"
#include "app_lib/companion_core/desktop_keys.hpp"
#include "app_lib/companion_core/desktop_actions/params.hpp"

namespace platform::desktop {
class Desktop;
}
namespace app_lib::windows_ui_automation {
struct FocusedField;
}

namespace app_lib::companion_core::desktop_actions {

enum class KeyScope : std::uint8_t { system };

// Unknown keys refused; array form: at least keys. x and y are accepted and not used: a key goes
// to an element, a window or the system, never to a point.
struct PressKeyParams {
  std::string keys;  // parsed by the key parser
  std::uint8_t repeat = 1;
  double x = 0;
  double y = 0;
  std::optional<SemanticTargetParams> semantic_target;
  std::optional<std::string> window_id;
  std::optional<KeyScope> scope;
  bool operator==(const PressKeyParams&) const = default;
};

// "invalid key parameters: <reader message>"
base::json::Result<PressKeyParams> parse_press_key_params(const base::json::Value& params);

enum class KeyTarget : std::uint8_t { semantic, window, system };

// Nothing when the combination carries Ctrl, Alt or Win or its key is F1-F20.
std::optional<std::string> require_global_shortcut(const KeyCombination& combination);
// Alt+F4, Ctrl+F4, Ctrl+W and Win+L (whatever else they carry) are never sent system-wide.
std::optional<std::string> refuse_system_wide_key(const KeyCombination& combination);
// The checks after the keys were parsed, in order: repeat 1 to 50, the aim, and for the system
// the two guards.
base::json::Result<KeyTarget> key_press_target(const PressKeyParams& params, const KeyCombination& combination);
// A system-wide key once the layout has planned it: the combination it becomes refused like a
// requested one (saying what it becomes when that differs), and a symbol typed with AltGr
// refused, since it would type its character rather than press a shortcut.
std::optional<std::string> describe_key_refusal(const KeyCombination& requested, const desktop_keys::KeyPlan& plan);

// {focus_method, input_delivery, keys, method, moves_system_cursor, repeat, status, target_source}
nlohmann::json key_press_result(const KeyCombination& combination, std::uint32_t repeat, KeyTarget target,
                                std::string_view input_delivery);

// The element that holds the keyboard focus, as the focused-element reading gives it.
struct FocusedElement {
  std::optional<std::string> role;  // control type name, or "ControlType<n>"
  std::optional<std::string> class_name;
  std::optional<std::string> automation_id;
  bool is_password = false;  // false when unreadable
};

// Its password property, or "secure"/"password" in its role with its class name or automation id.
bool is_password_field(const FocusedElement& element);
// In a password field only Tab, Enter, Escape, the arrows, Home and End (with Shift at most)
// may be pressed; anything else is refused. Nothing when the press may go ahead (also when the
// focused element could not be read: `element` none).
std::optional<std::string> password_field_guard(const std::optional<FocusedElement>& element,
                                                const KeyCombination& combination);
FocusedElement focused_element_of(const windows_ui_automation::FocusedField& field);
// The guard on the element that holds the keyboard focus now (blocking: reads the accessibility
// tree). When no element can be read the press goes ahead unchecked.
std::optional<std::string> password_field_guard(platform::desktop::Desktop& desktop, const KeyCombination& combination);

}  // namespace app_lib::companion_core::desktop_actions
