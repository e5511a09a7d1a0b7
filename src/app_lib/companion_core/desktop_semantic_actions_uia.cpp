#include "app_lib/companion_core/desktop_semantic_actions_uia.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app_lib/companion_core/desktop_secret_fields.hpp"
#include "app_lib/companion_core/desktop_semantic_choose_uia.hpp"
#include "app_lib/companion_core/desktop_semantic_focus_uia.hpp"
#include "app_lib/companion_core/desktop_semantic_search.hpp"
#include "app_lib/companion_core/desktop_semantics_uia.hpp"
#include "app_lib/companion_core/desktop_semantics_uia_bounds.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_semantic_actions_uia {

using desktop_semantic_registry::IdentityRecord;

bool is_cancelled(const CancelFlag& cancel) { return cancel && cancel->load(); }

std::expected<CheckedSemanticTarget, std::string> check_registry(const SemanticContext& context,
                                                                 std::string_view snapshot_id,
                                                                 std::string_view element_id, const SemanticOwner& owner,
                                                                 const CancelFlag& cancel) {
  if (is_cancelled(cancel)) return std::unexpected(std::string(kCancelled));
  return context.registry.check_snapshot(std::string(snapshot_id), std::string(element_id), owner);
}

std::expected<void, std::string> check_window_id(const SemanticTargetParams& params, const CheckedSemanticTarget& target) {
  if (params.window_id != target.window_id) {
    return std::unexpected(std::string("semantic target window does not match its snapshot"));
  }
  return {};
}

std::expected<ListedWindow, std::string> validate_window(Desktop& desktop, const CheckedSemanticTarget& target) {
  // The desktop's own icon view has no listed window here, so "desktop" is never found.
  auto window = target.window_id == "desktop" ? std::expected<ListedWindow, std::string>(std::unexpected(std::string()))
                                              : windows_desktop_control::find_window_by_id(desktop, target.window_id);
  if (!window) return std::unexpected(std::string("semantic target window has closed; refresh the UI tree"));
  if (window->pid != target.pid) return std::unexpected(std::string("semantic target window belongs to another process now"));
  if (auto refusal = windows_desktop_control::refuse_own_window(*window)) return std::unexpected(*refusal);
  return desktop_semantics_uia_bounds::restore_minimized_window(desktop, std::move(*window), target.window_id);
}

std::expected<CheckedWindow, std::string> check_target(const SemanticContext& context, const SemanticTargetParams& params,
                                                       const SemanticOwner& owner, const CancelFlag& cancel) {
  auto target = check_registry(context, params.snapshot_id, params.element_id, owner, cancel);
  if (!target) return std::unexpected(target.error());
  if (auto same = check_window_id(params, *target); !same) return std::unexpected(same.error());
  auto window = validate_window(context.desktop, *target);
  if (!window) return std::unexpected(window.error());
  return CheckedWindow{std::move(*target), std::move(*window)};
}

bool same_window_identity(const IdentityRecord& stored, const IdentityRecord& live) {
  if (stored.no_compare || live.no_compare) return false;
  return stored.role == live.role && stored.class_name == live.class_name && stored.first_text == live.first_text &&
         stored.secure == live.secure;
}

bool same_element_identity(const CheckedSemanticTarget& target, const IdentityRecord& live_root, const IdentityRecord& live) {
  const auto& root = target.window;
  const auto& element = target.element;
  if (root.no_compare || live_root.no_compare || root.secure || live_root.secure) return false;
  if (root.role != live_root.role || root.class_name != live_root.class_name || root.first_text != live_root.first_text) {
    return false;
  }
  if (!desktop_semantics_uia_bounds::bounds_kept(element, live, root, live_root)) return false;
  if (element.no_compare || live.no_compare) return false;
  return element.role == live.role && element.class_name == live.class_name && element.first_text == live.first_text &&
         element.title == live.title && element.description == live.description && element.secure == live.secure;
}

std::expected<Relocated, std::string> relocate(Desktop& desktop, WindowHandle window, const CheckedSemanticTarget& target,
                                               std::uint32_t timeout_ms) {
  const auto started = desktop.now();
  auto reader = windows_ui_tree::create_automation(desktop, timeout_ms);
  if (!reader) return std::unexpected(reader.error());
  auto root = (*reader)->window_element(window);
  if (!root) return std::unexpected("this window is not available to UI Automation: " + root.error().text);
  Relocated out;
  out.root_state = windows_ui_tree::element_actions_and_states(root->properties, std::nullopt, 0, {});
  WindowHandle current_window = window;
  platform::desktop::FetchedElement current = *root;
  for (auto step : target.path) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(desktop.now() - started).count();
    if (elapsed >= static_cast<std::int64_t>(timeout_ms)) return std::unexpected(std::string("this window took too long to answer"));
    auto children = (*reader)->children(current.ref);
    if (!children) {
      return std::unexpected(std::string("the element is no longer reachable in this window; refresh the UI tree"));
    }
    const auto index = std::min<std::uint64_t>(step, std::numeric_limits<std::int32_t>::max());
    if (index >= children->size() || !(*children)[index]) {
      return std::unexpected(fmt::format("no element at position {} of its parent any more; refresh the UI tree", step));
    }
    current = std::move(*(*children)[index]);
    if (current.properties.native_window.value_or(0) != 0) current_window = *current.properties.native_window;
  }
  out.depth = static_cast<std::uint8_t>(std::min<std::size_t>(target.path.size(), 255));
  out.state = windows_ui_tree::element_actions_and_states(current.properties, std::nullopt, out.depth, {});
  out.element_window = current_window;
  const auto live_root = desktop_semantics_uia_bounds::element_record(out.root_state);
  if (!same_window_identity(target.window, live_root)) {
    return std::unexpected(std::string("that window changed since it was inspected; refresh the UI tree"));
  }
  if (!same_element_identity(target, live_root, desktop_semantics_uia_bounds::element_record(out.state))) {
    return std::unexpected(std::string("that element changed since it was inspected; refresh the UI tree"));
  }
  out.reader = std::move(*reader);
  out.root = std::move(*root);
  out.element = std::move(current);
  return out;
}

std::expected<std::optional<std::string>, std::string> check_preconditions(Desktop& desktop,
                                                                           const CheckedSemanticTarget& target,
                                                                           const UiaElementState& state) {
  if (desktop_semantics_uia::is_secret_node(state)) return std::unexpected(std::string(kPasswordRefusal));
  if (state.enabled != true) return std::unexpected(std::string("that control is disabled"));
  if (state.offscreen || !state.bounds) {
    return std::unexpected(std::string("that control is not on screen right now; reveal it and inspect again"));
  }
  const auto& b = *state.bounds;
  return windows_desktop_windows::covering_app_at(desktop, target.pid, b.x, b.y, b.width, b.height);
}

std::string visual_click_hint(std::string_view text, const UiaElementState& state) {
  if (text.find("use a visual click") == std::string_view::npos || !state.bounds || state.offscreen) return std::string(text);
  const auto& b = *state.bounds;
  const bool field = std::ranges::find(state.actions, "setvalue") != state.actions.end() && b.height > 48;
  if (field) {
    return fmt::format(
        "{} at global_point x={} y={}, which is the FIRST LINE of this field - not its centre, which in a field that "
        "already holds text is in the middle of that text. Use these coordinates rather than reading a position off a "
        "screenshot",
        text, std::llround(b.x + 12), std::llround(b.y + 12));
  }
  return fmt::format(
      "{} at global_point x={} y={}, which is the centre of this element - use those coordinates rather than reading a "
      "position off a screenshot",
      text, std::llround(b.x + b.width / 2), std::llround(b.y + b.height / 2));
}

// ---- press_ui_element ----

namespace {

using platform::desktop::ElementAction;

constexpr std::string_view kNoPress = "this element does not advertise a press; use a visual click";

struct PatternStep {
  std::optional<bool> platform::desktop::ElementProperties::* offered;
  ElementAction action;
  std::string_view word;
  std::string_view refusal;
};
constexpr PatternStep kPatterns[] = {
    {&platform::desktop::ElementProperties::invoke, ElementAction::Invoke, "invoke", "the application refused the press: "},
    {&platform::desktop::ElementProperties::toggle, ElementAction::Toggle, "toggle", "the application refused the toggle: "},
    {&platform::desktop::ElementProperties::selection_item, ElementAction::Select, "select",
     "the application refused the selection: "},
};

// The first pattern the element offers now decides: its action word, or its refusal text.
std::expected<std::string, std::string> press_by_pattern(platform::desktop::AccessibilityReader& reader,
                                                         std::uint64_t element,
                                                         const platform::desktop::ElementProperties& relocated) {
  auto live = reader.refresh(element);
  const auto& now = live ? *live : relocated;
  for (const auto& step : kPatterns) {
    if ((now.*step.offered) != true) continue;
    if (auto done = reader.act(element, step.action); !done) return std::unexpected(std::string(step.refusal) + done.error().text);
    return std::string(step.word);
  }
  if (now.expand_collapse == true) {
    if (now.expand_state == 3) return std::unexpected(std::string(kNoPress));
    const bool expanded = now.expand_state == 1;
    if (auto done = reader.act(element, expanded ? ElementAction::Collapse : ElementAction::Expand); !done) {
      return std::unexpected("the application refused to open or close it: " + done.error().text);
    }
    return std::string(expanded ? "collapse" : "expand");
  }
  return std::unexpected(std::string(kNoPress));
}

nlohmann::json text_or_null(const std::optional<std::string>& text) { return text ? nlohmann::json(*text) : nlohmann::json(); }
nlohmann::json bool_or_null(const std::optional<bool>& flag) { return flag ? nlohmann::json(*flag) : nlohmann::json(); }

}  // namespace

bool is_keyboard_focusable(platform::desktop::AccessibilityReader& reader, std::uint64_t element) {
  auto live = reader.refresh(element);
  return live && live->keyboard_focusable == true;
}

std::expected<PressResult, std::string> apply_pattern(Desktop& desktop, WindowHandle window,
                                                      const CheckedSemanticTarget& target, std::uint32_t timeout_ms,
                                                      const CancelFlag& cancel) {
  auto found = relocate(desktop, window, target, timeout_ms);
  if (!found) return std::unexpected(found.error());
  auto covered = check_preconditions(desktop, target, found->state);
  if (!covered) return std::unexpected(covered.error());
  if (is_cancelled(cancel)) return std::unexpected(std::string(kCancelled));
  auto& reader = *found->reader;
  const auto ref = found->element.ref;
  PressResult result;
  result.toggle_state = found->state.toggle_state;
  result.expand_state = found->state.expand_state;
  result.covered_by = *covered;
  auto pressed = press_by_pattern(reader, ref, found->element.properties);
  if (pressed) {
    result.action = *pressed;
  } else {
    if (!is_keyboard_focusable(reader, ref)) return std::unexpected(visual_click_hint(pressed.error(), found->state));
    if (auto focused = desktop_semantic_focus_uia::set_focus(reader, ref); !focused) {
      return std::unexpected(visual_click_hint(focused.error(), found->state));
    }
    if (!desktop_semantic_focus_uia::wait_for_keyboard_focus(desktop, reader, ref, found->depth)) {
      return std::unexpected(visual_click_hint(
          "this element takes the keyboard but would not accept it; use a visual click", found->state));
    }
    result.action = "focus";
  }
  desktop.sleep_for(std::chrono::milliseconds(120));
  if (auto after = desktop_semantic_focus_uia::reread_element(reader, ref, found->depth)) result.after = std::move(*after);
  return result;
}

std::expected<nlohmann::json, std::string> run_action(const SemanticContext& context,
                                                      const desktop_actions::PressUiElementParams& params,
                                                      const SemanticOwner& owner, const CancelFlag& cancel) {
  auto target = check_registry(context, params.snapshot_id, params.element_id, owner, cancel);
  if (!target) return std::unexpected(target.error());
  auto window = validate_window(context.desktop, *target);
  if (!window) return std::unexpected(window.error());
  auto pressed = apply_pattern(context.desktop, window->hwnd, *target, kTimeoutMs, cancel);
  if (!pressed) return std::unexpected(pressed.error());
  const auto& recorded = target->element;
  nlohmann::json before = {{"role", recorded.role},
                           {"title", text_or_null(recorded.title)},
                           {"enabled", bool_or_null(recorded.enabled)},
                           {"supported_actions", recorded.actions},
                           {"toggle_state", text_or_null(pressed->toggle_state)},
                           {"expand_state", text_or_null(pressed->expand_state)}};
  nlohmann::json after;
  if (pressed->after) {
    const auto& a = *pressed->after;
    after = {{"enabled", bool_or_null(a.enabled)},           {"focused", bool_or_null(a.focused)},
             {"selected", bool_or_null(a.selected)},         {"toggle_state", text_or_null(a.toggle_state)},
             {"expand_state", text_or_null(a.expand_state)}, {"name", text_or_null(a.name)}};
  }
  nlohmann::json note;
  if (pressed->action == "focus") {
    note = "Focused, not pressed - this control advertises no press. Type now if that was the intent, or send Enter or "
           "Space to activate it.";
  }
  return nlohmann::json{{"status", "ok"},
                        {"action", pressed->action},
                        {"action_note", note},
                        {"method", "ui_automation"},
                        {"moves_system_cursor", false},
                        {"target_source", "semantic"},
                        {"snapshot_id", params.snapshot_id},
                        {"element_id", params.element_id},
                        {"window_id", target->window_id},
                        {"before", std::move(before)},
                        {"after", std::move(after)},
                        {"covered_by", text_or_null(pressed->covered_by)}};
}

// ---- combo boxes ----

ComboPaste paste_into_combo_box(const SemanticContext& context, const SemanticTargetParams& params, std::string_view text,
                                const SemanticOwner& owner, const CancelFlag& cancel) {
  auto target = check_registry(context, params.snapshot_id, params.element_id, owner, cancel);
  if (!target) return std::unexpected(target.error());
  if (target->element.role != "ComboBox") return std::nullopt;
  if (auto same = check_window_id(params, *target); !same) return std::unexpected(same.error());
  auto window = validate_window(context.desktop, *target);
  if (!window) return std::unexpected(window.error());
  return action_with_verification(context.desktop, *target, window->hwnd, cancel, text);
}

ComboPaste action_with_verification(Desktop& desktop, const CheckedSemanticTarget& target, WindowHandle window,
                                    const CancelFlag& cancel, std::string_view text) {
  auto outcome = desktop_semantic_choose_uia::choose_option(desktop, window, target, kTimeoutMs, cancel, text);
  if (!outcome) return std::unexpected(outcome.error());
  const auto* chosen = std::get_if<desktop_semantic_choose_uia::Chosen>(&*outcome);
  if (!chosen) return std::nullopt;
  using desktop_semantic_search::collapse_whitespace;
  if (chosen->shown_value && collapse_whitespace(chosen->label) == collapse_whitespace(*chosen->shown_value)) {
    return nlohmann::json{{"status", "ok"},
                          {"method", "choose_option"},
                          {"input_delivery", "ui_automation"},
                          {"target_source", "semantic"},
                          {"moves_system_cursor", false},
                          {"paste_verified", true},
                          {"target_paste_verification", "inserted"},
                          {"text_length", base::text::char_count(text)}};
  }
  return std::unexpected(fmt::format("chose \"{}\" but the list still shows \"{}\"; read the window again", chosen->label,
                                     chosen->shown_value.value_or("")));
}

// ---- field text and selection ----

namespace {

constexpr std::string_view kFieldTextSecret = desktop_secret_fields::kFieldTextSecret;

bool is_field_role(std::string_view role) { return role == "Edit" || role == "Document" || role == "ComboBox"; }

// The texts that name the field, for the secret-word test.
std::vector<std::string> naming_texts(const UiaElementState& state, const CheckedSemanticTarget& target) {
  std::vector<std::string> texts;
  for (const auto* t : {&state.name, &state.automation_id, &state.help_text, &target.label})
    if (*t) texts.push_back(**t);
  return texts;
}

std::string blank_to_empty(std::string text) {
  return base::text::trim_white_space(text).empty() ? std::string() : std::move(text);
}

// The field's whole text: its value, or the text of its text pattern (one code unit more than a
// read returns, so a longer text is refused rather than cut); never a password field's.
std::expected<std::string, std::string> read_field_text(platform::desktop::AccessibilityReader& reader, std::uint64_t element) {
  auto live = reader.refresh(element);
  if (!live || live->is_password != false) return std::unexpected(std::string(kFieldTextSecret));
  if (live->value_pattern == true) {
    auto value = reader.value(element);
    return value ? blank_to_empty(std::move(*value)) : std::string();
  }
  if (live->text_pattern == true) {
    auto text = reader.text(element, 65537);
    if (!text) return std::unexpected("field_text_unavailable: its text could not be read (" + text.error().text + ")");
    return blank_to_empty(std::move(*text));
  }
  return std::unexpected(std::string("field_text_unavailable: that control does not expose its text to UI Automation"));
}

std::size_t chars_before(std::string_view text, std::size_t byte) { return base::text::char_count(text.substr(0, byte)); }

// Selects the wanted piece through the element's text: found exactly once as the field holds it,
// selected, and read back.
std::expected<std::string, std::string> select_range(platform::desktop::AccessibilityReader& reader, std::uint64_t element,
                                                     const desktop_select_text_range::SelectionTarget& selection) {
  auto live = reader.refresh(element);
  if (!live || live->text_pattern != true) {
    return std::unexpected(std::string("that control does not expose its text to UI Automation"));
  }
  auto text = reader.text(element, std::numeric_limits<std::size_t>::max());
  if (!text) return std::unexpected("its text could not be read (" + text.error().text + ")");
  auto wanted = desktop_select_text_range::find_range(selection, *text);
  if (!wanted) return std::unexpected(wanted.error());
  const auto at = text->find(*wanted);
  if (at == std::string::npos) return std::unexpected(std::string(desktop_select_text_range::kNotFound));
  std::size_t next = at;
  base::text::next_code_point(*text, next);
  if (text->find(*wanted, next) != std::string::npos) return std::unexpected(std::string(desktop_select_text_range::kAmbiguous));
  const std::size_t start = chars_before(*text, at);
  const platform::desktop::TextRange range{start, start + base::text::char_count(*wanted)};
  if (auto selected = reader.select_text(element, range); !selected) {
    return std::unexpected("the application would not select that text (" + selected.error().text + ")");
  }
  auto ranges = reader.text_selections(element);
  if (!ranges) return std::unexpected("the selection could not be read back (" + ranges.error().text + ")");
  if (ranges->empty()) return std::unexpected(std::string("the selection could not be read back (no selection)"));
  auto now = reader.text(element, std::numeric_limits<std::size_t>::max());
  if (!now) return std::unexpected("the selection could not be read back (" + now.error().text + ")");
  const auto& first = ranges->front();
  std::string read_back;
  std::size_t index = 0;
  for (std::size_t pos = 0; pos < now->size(); ++index) {
    const std::size_t begin = pos;
    base::text::next_code_point(*now, pos);
    if (index >= first.start && index < first.end) read_back.append(*now, begin, pos - begin);
  }
  if (!desktop_select_text_range::same_text(read_back, *wanted)) {
    return std::unexpected(std::string("the application selected something else"));
  }
  return read_back;
}

}  // namespace

std::expected<FieldText, std::string> read_field_checked(const SemanticContext& context, const SemanticTargetParams& params,
                                                         const SemanticOwner& owner, const CancelFlag& cancel) {
  auto checked = check_target(context, params, owner, cancel);
  if (!checked) return std::unexpected(checked.error());
  auto found = relocate(context.desktop, checked->window.hwnd, checked->target, kTimeoutMs);
  if (!found) return std::unexpected(found.error());
  if (desktop_semantics_uia::is_secret_node(found->state)) return std::unexpected(std::string(kFieldTextSecret));
  if (!is_field_role(found->state.control_type)) {
    return std::unexpected(std::string("field_text_not_a_field: this element is not a field a person types into"));
  }
  if (auto refusal = desktop_secret_fields::secret_text_refusal(naming_texts(found->state, checked->target))) {
    return std::unexpected(*refusal);
  }
  if (is_cancelled(cancel)) return std::unexpected(std::string(kCancelled));
  auto text = read_field_text(*found->reader, found->element.ref);
  if (!text) return std::unexpected(text.error());
  return FieldText{found->state.control_type, std::move(*text)};
}

std::expected<std::string, std::string> select_text_checked(const SemanticContext& context,
                                                            const SemanticTargetParams& params,
                                                            const desktop_select_text_range::SelectionTarget& selection,
                                                            const SemanticOwner& owner, const CancelFlag& cancel) {
  auto checked = check_target(context, params, owner, cancel);
  if (!checked) return std::unexpected(checked.error());
  auto found = relocate(context.desktop, checked->window.hwnd, checked->target, kTimeoutMs);
  if (!found) return std::unexpected(found.error());
  // A field whose names say it holds a secret is refused like a password field: its text is
  // about to be typed over.
  if (desktop_semantics_uia::is_secret_node(found->state) ||
      desktop_secret_fields::secret_words(naming_texts(found->state, checked->target))) {
    return std::unexpected(std::string(kPasswordRefusal));
  }
  if (is_cancelled(cancel)) return std::unexpected(std::string(kCancelled));
  return select_range(*found->reader, found->element.ref, selection);
}

}  // namespace app_lib::companion_core::desktop_semantic_actions_uia
