#include "app_lib/companion_core/desktop_actions/key_press.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_actions/reading.hpp"
#include "app_lib/desktop_text_windows.hpp"
#include "app_lib/windows_ui_automation.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_actions {

namespace j = base::json;

constexpr auto json_choices(const KeyScope*) { return j::choices("system"); }

constexpr auto json_record(const PressKeyParams*) {
  using T = PressKeyParams;
  return j::record<T>("PressKeyParams", j::field<&T::keys>("keys"), j::field<&T::repeat>("repeat", j::defaulted),
                      j::field<&T::x>("x", j::defaulted), j::field<&T::y>("y", j::defaulted),
                      j::field<&T::semantic_target>("semantic_target", j::defaulted),
                      j::field<&T::window_id>("window_id", j::defaulted), j::field<&T::scope>("scope", j::defaulted))
      .deny_unknown_fields();
}

namespace {

constexpr std::array<std::string_view, 15> kNamedKeys = {"Enter", "Tab",   "Escape", "Backspace", "Delete",
                                                         "Space", "Up",    "Down",   "Left",      "Right",
                                                         "Home",  "End",   "PageUp", "PageDown",  "Insert"};

bool is_function(const KeyCombination& c, std::uint8_t number) {
  const auto* f = std::get_if<FunctionKey>(&c.key);
  return f != nullptr && f->number == number;
}

bool is_letter(const KeyCombination& c, char letter) {
  const auto* l = std::get_if<LetterKey>(&c.key);
  return l != nullptr && l->letter == letter;
}

}  // namespace

std::string key_label(const Key& key) {
  struct Label {
    std::string operator()(NamedKey k) const { return std::string(kNamedKeys[static_cast<std::size_t>(k)]); }
    std::string operator()(FunctionKey k) const { return fmt::format("F{}", k.number); }
    std::string operator()(LetterKey k) const { return std::string(1, k.letter); }
    std::string operator()(DigitKey k) const { return std::string(1, k.digit); }
    std::string operator()(SymbolKey k) const {
      std::string out;
      base::text::append_utf8(out, k.symbol);
      return out;
    }
  };
  return std::visit(Label{}, key);
}

std::string key_combination_label(const KeyCombination& combination) {
  std::string out;
  auto part = [&](bool on, std::string_view name) {
    if (on) {
      out += name;
      out += '+';
    }
  };
  part(combination.ctrl, "Ctrl");
  part(combination.alt, "Alt");
  part(combination.shift, "Shift");
  part(combination.win, "Win");
  out += key_label(combination.key);
  return out;
}

base::json::Result<PressKeyParams> parse_press_key_params(const j::Value& params) {
  return read_params<PressKeyParams>(params, "invalid key parameters: ");
}

std::optional<std::string> require_global_shortcut(const KeyCombination& combination) {
  if (combination.ctrl || combination.alt || combination.win || std::holds_alternative<FunctionKey>(combination.key)) {
    return std::nullopt;
  }
  return fmt::format(
      "{} is not a global shortcut: a system-wide key carries {} or is F1-F20. Aim any other key at its window",
      key_combination_label(combination), "Ctrl, Alt or Win");
}

std::optional<std::string> refuse_system_wide_key(const KeyCombination& c) {
  const bool refused = (is_function(c, 4) && (c.alt || c.ctrl)) || (is_letter(c, 'W') && c.ctrl) ||
                       (is_letter(c, 'L') && c.win);
  if (!refused) return std::nullopt;
  return fmt::format("{} quits, closes, locks or logs out, so Korvel never sends it system-wide; ask the user to press it",
                     key_combination_label(c));
}

base::json::Result<KeyTarget> key_press_target(const PressKeyParams& params, const KeyCombination& combination) {
  if (params.repeat < 1 || params.repeat > 50) return std::unexpected(std::string("repeat must be between 1 and 50"));
  const bool element = params.semantic_target.has_value();
  const bool window = params.window_id.has_value();
  const bool system = params.scope.has_value();
  if (element && !window && !system) return KeyTarget::semantic;
  if (window && !element && !system) return KeyTarget::window;
  if (system && !element && !window) {
    if (auto refusal = require_global_shortcut(combination)) return std::unexpected(std::move(*refusal));
    if (auto refusal = refuse_system_wide_key(combination)) return std::unexpected(std::move(*refusal));
    return KeyTarget::system;
  }
  return std::unexpected(std::string(
      "a key is aimed at exactly one thing: an element (semantic_target), a window (window_id) or the system (scope "
      "'system')"));
}

std::optional<std::string> describe_key_refusal(const KeyCombination& requested, const desktop_keys::KeyPlan& plan) {
  if (auto refusal = refuse_system_wide_key(plan.effective)) {
    if (plan.effective == requested) return refusal;
    return fmt::format("on this keyboard layout {} is sent as {}: {}", key_combination_label(requested),
                       key_combination_label(plan.effective), *refusal);
  }
  if (plan.needs_altgr) {
    return fmt::format(
        "on this keyboard layout {} is typed with AltGr, so it would type a character into the front app rather than "
        "press a shortcut; aim the key at its window instead",
        key_combination_label(requested));
  }
  return std::nullopt;
}

nlohmann::json key_press_result(const KeyCombination& combination, std::uint32_t repeat, KeyTarget target,
                                std::string_view input_delivery) {
  static constexpr std::array<std::string_view, 3> kSources = {"semantic", "window", "system"};
  static constexpr std::array<std::string_view, 3> kFocus = {"application", "window", "none"};
  const auto index = static_cast<std::size_t>(target);
  return nlohmann::json{{"status", "ok"},
                        {"method", "key_press"},
                        {"keys", key_combination_label(combination)},
                        {"repeat", repeat},
                        {"target_source", kSources[index]},
                        {"focus_method", kFocus[index]},
                        {"input_delivery", input_delivery},
                        {"moves_system_cursor", false}};
}

bool is_password_field(const FocusedElement& element) {
  if (element.is_password) return true;
  const std::string_view role = element.role ? std::string_view(*element.role) : std::string_view();
  auto text = [](const std::optional<std::string>& value) -> std::optional<std::string_view> {
    if (!value) return std::nullopt;
    return std::string_view(*value);
  };
  return desktop_text_windows::is_secret_field(role, text(element.class_name)) ||
         desktop_text_windows::is_secret_field(role, text(element.automation_id));
}

std::optional<std::string> password_field_guard(const std::optional<FocusedElement>& element,
                                                const KeyCombination& combination) {
  if (!element || !is_password_field(*element)) return std::nullopt;
  static constexpr std::array<NamedKey, 9> kAllowed = {NamedKey::Enter, NamedKey::Tab,  NamedKey::Escape,
                                                       NamedKey::Up,    NamedKey::Down, NamedKey::Left,
                                                       NamedKey::Right, NamedKey::Home, NamedKey::End};
  const auto* named = std::get_if<NamedKey>(&combination.key);
  const bool navigation = named != nullptr && std::ranges::find(kAllowed, *named) != kAllowed.end();
  if (navigation && !combination.ctrl && !combination.alt && !combination.win) return std::nullopt;
  return std::string(
      "a password field has the keyboard, and Korvel does not fill password fields: only Tab, Enter, Escape, the "
      "arrows, Home and End may be pressed there. Leave it for the user to type");
}

FocusedElement focused_element_of(const windows_ui_automation::FocusedField& field) {
  return FocusedElement{field.control_type, field.class_name, field.automation_id, field.is_password};
}

std::optional<std::string> password_field_guard(platform::desktop::Desktop& desktop, const KeyCombination& combination) {
  auto field = windows_ui_automation::read_focused_field(desktop);
  if (!field) return std::nullopt;
  return password_field_guard(std::optional<FocusedElement>(focused_element_of(*field)), combination);
}

}  // namespace app_lib::companion_core::desktop_actions
