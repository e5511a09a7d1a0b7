// press_key: one key combination pressed, once or several times, into exactly one target (an
// element of a snapshot, a window, or the application in front), as the keyboard layout types it
// (a symbol on a shifted or AltGr level gets its shift keys), after every check that protects the
// user: the system-wide refusals (again for the combination the layout makes of it), the password
// field that has the keyboard (read after the target was focused; a field that cannot be read
// stops the press), and the target still in front before every press.
#include <thread>

#include <fmt/format.h>

#include "app_lib/companion_core/desktop_actions/executor_calls.hpp"
#include "app_lib/companion_core/desktop_actions/key_press.hpp"
#include "app_lib/companion_core/desktop_keys.hpp"
#include "app_lib/companion_core/desktop_semantic_focus_uia.hpp"
#include "app_lib/companion_core/desktop_semantic_registry.hpp"
#include "app_lib/desktop_keys_windows.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "app_lib/windows_desktop_control_input.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::desktop_actions {

using boost::asio::awaitable;
using nlohmann::json;
namespace pd = platform::desktop;
namespace keysym = platform::desktop::keysym;

namespace {

constexpr std::string_view kKeyCancelled = "foreground key press was cancelled";
constexpr std::string_view kPasswordRefusal =
    "a password field has the keyboard, and Korvel does not fill password fields: only Tab, Enter, Escape, the arrows, "
    "Home and End may be pressed there. Leave it for the user to type";

// One press as one batch: the user's held modifiers released, the plan's modifiers down, its key
// down and up, the modifiers up, the held ones pressed again.
std::vector<pd::InputEvent> press_batch(const desktop_keys::KeyPlan& plan, const std::vector<std::uint32_t>& held) {
  std::vector<pd::InputEvent> events;
  for (auto k : held) events.emplace_back(pd::KeyInput{k, false});
  for (auto k : plan.modifier_keys) events.emplace_back(pd::KeyInput{k, true});
  events.emplace_back(pd::KeyInput{plan.main_key, true});
  events.emplace_back(pd::KeyInput{plan.main_key, false});
  for (auto it = plan.modifier_keys.rbegin(); it != plan.modifier_keys.rend(); ++it)
    events.emplace_back(pd::KeyInput{*it, false});
  for (auto k : held) events.emplace_back(pd::KeyInput{k, true});
  return events;
}

// The modifier keys among the keys the user holds now.
std::vector<std::uint32_t> held_modifiers(pd::Desktop& desktop) {
  std::vector<std::uint32_t> out;
  for (auto k : desktop.held_keys().value_or(std::vector<std::uint32_t>{}))
    if (k == keysym::kShiftL || k == keysym::kShiftR || k == keysym::kControlL || k == keysym::kControlR ||
        k == keysym::kAltL || k == keysym::kAltR || k == keysym::kSuperL || k == keysym::kSuperR ||
        k == keysym::kMetaL || k == keysym::kMetaR || k == keysym::kLevel3Shift)
      out.push_back(k);
  return out;
}

std::optional<pd::WindowHandle> front_root(pd::Desktop& desktop) {
  auto front = desktop.foreground_window();
  if (!front) return std::nullopt;
  // The top-level window it belongs to.
  pd::WindowHandle root = *front;
  for (int i = 0; i < 8; ++i) {
    auto facts = desktop.window_facts(root);
    if (!facts || !facts->owner || *facts->owner == 0) break;
    root = *facts->owner;
  }
  return root;
}

// The password guard on the field that has the keyboard now: a field that cannot be read stops
// the press, since nothing then tells that it is not a password field.
std::optional<std::string> guard_focused_field(pd::Desktop& desktop, const KeyCombination& combination) {
  auto focused = desktop.focused_element();
  if (!focused) {
    if (focused.error().first == pd::Desktop::FocusError::NoFocus) return std::nullopt;
    return "the field that has the keyboard could not be read, so no key was pressed: " + focused.error().second;
  }
  auto& element = **focused;
  auto password = element.is_password();
  if (!password) return std::string("the field that has the keyboard could not be read, so no key was pressed");
  FocusedElement read;
  read.is_password = *password;
  if (auto type = element.control_type()) read.role = windows_desktop_windows::control_type_name(*type);
  read.class_name = element.class_name();
  read.automation_id = element.automation_id();
  if (!is_password_field(read)) return std::nullopt;
  if (password_field_guard(std::optional<FocusedElement>(read), combination)) return std::string(kPasswordRefusal);
  return std::nullopt;
}

// Steps after the target: the combination planned on the keyboard layout (and, for the system,
// refused when the layout makes it a closing key or an AltGr character), the password guard, then
// the presses with the front check before each.
std::expected<void, std::string> press_into(pd::Desktop& desktop, pd::WindowHandle target, KeyTarget route,
                                            const KeyCombination& combination, std::uint32_t repeat,
                                            const std::shared_ptr<std::atomic<bool>>& cancel) {
  auto plan = desktop_keys::plan_key_press(desktop, combination);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (route == KeyTarget::system) {
    if (auto refused = describe_key_refusal(combination, *plan)) return std::unexpected(std::move(*refused));
  }
  if (auto refused = guard_focused_field(desktop, combination)) return std::unexpected(std::move(*refused));
  for (std::uint32_t i = 0; i < repeat; ++i) {
    if (cancel && cancel->load()) return std::unexpected(std::string(kKeyCancelled));
    if (i == 0) {
      if (front_root(desktop) != target &&
          (!windows_desktop_control::force_foreground(desktop, target) || !windows_desktop_control::foreground_wait(desktop, target)))
        return std::unexpected(std::string("another window came to the front before the key was pressed, so nothing was sent"));
    } else if (front_root(desktop) != target) {
      return std::unexpected(
          fmt::format("another window came to the front after {} of {} presses; the rest were not sent", i, repeat));
    }
    const auto events = press_batch(*plan, held_modifiers(desktop));
    if (auto sent = windows_desktop_control::send_input(desktop, events); !sent) return std::unexpected(sent.error());
    if (i + 1 < repeat) desktop.sleep_for(std::chrono::milliseconds(35));
  }
  return {};
}

}  // namespace

awaitable<ActionResult> press_key(const Call& call) {
  auto params = parse_press_key_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  auto combination = desktop_keys::parse_key_combination(params->keys);
  if (!combination) co_return std::unexpected(std::move(combination.error()));
  auto target = key_press_target(*params, *combination);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Keys go into another application: the control consent first.
  if (auto refused = input_access_denied(call.app)) co_return std::unexpected(std::move(*refused));
  const auto& cancel = call.request.cancel_flag;
  if (cancel && cancel->load()) co_return std::unexpected(std::string(kKeyCancelled));
  if (*target == KeyTarget::semantic && !call.owner)
    co_return std::unexpected(std::string("execution_id is required to aim a key at an element"));
  auto* registry = call.services.registry ? call.services.registry : &desktop_semantic_registry::SemanticSnapshotRegistry::global();
  std::optional<desktop_semantic_registry::Owner> owner;
  if (call.owner) owner = desktop_semantic_registry::Owner{call.owner->execution_id, call.owner->cli_session_id};
  std::function<desktop_native::NativeResult<bool>()> job = [desktop = call.desktop, registry, owner, p = *params,
                                                             c = *combination, route = *target,
                                                             cancel]() -> desktop_native::NativeResult<bool> {
    pd::WindowHandle window = 0;
    if (route == KeyTarget::semantic) {
      auto focused = desktop_semantic_focus_uia::focus_element({*desktop, *registry}, *p.semantic_target, *owner, cancel);
      if (!focused) return std::unexpected(focused.error());
      const auto* into = std::get_if<desktop_semantic_focus_uia::Focused>(&*focused);
      if (!into)
        return std::unexpected(std::string(
            "that control would not take the keyboard through the application, so no key was pressed. Aim the key at its "
            "window with window_id instead - it goes where the window's caret is - or read the window again"));
      window = into->window;
    } else if (route == KeyTarget::window) {
      auto found = windows_desktop_control::find_window_by_id(*desktop, *p.window_id);
      if (!found) return std::unexpected(found.error());
      if (auto own = windows_desktop_control::refuse_own_window(*found)) return std::unexpected(*own);
      if (auto focused = windows_desktop_control::focus_window_by_id(*desktop, *p.window_id); !focused)
        return std::unexpected(fmt::format(
            "window {} would not come to the front, so no key was pressed; another application is holding the keyboard",
            *p.window_id));
      window = found->hwnd;
    } else {
      auto front = desktop_keys_windows::system_key_target(*desktop);
      if (!front) return std::unexpected(front.error());
      window = *front;
    }
    if (auto pressed = press_into(*desktop, window, route, c, p.repeat, cancel); !pressed)
      return std::unexpected(pressed.error());
    return true;
  };
  auto pressed = co_await blocking<bool>(call, std::move(job));
  if (!pressed) co_return std::unexpected(std::move(pressed.error()));
  co_return key_press_result(*combination, params->repeat, *target, "windows_send_input");
}

}  // namespace app_lib::companion_core::desktop_actions
