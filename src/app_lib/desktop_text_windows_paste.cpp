#include "app_lib/desktop_text_windows_paste.hpp"

#include <fmt/format.h>

#include "app_lib/companion_core/desktop_input_windows.hpp"
#include "app_lib/companion_core/desktop_semantic_focus_uia.hpp"
#include "app_lib/companion_core/desktop_semantics_uia_bounds.hpp"
#include "app_lib/desktop_terminal_windows.hpp"
#include "app_lib/desktop_text_windows.hpp"
#include "app_lib/desktop_text_windows_input.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "app_lib/windows_desktop_windows.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::desktop_text_windows {
namespace {

using platform::desktop::Desktop;
using platform::desktop::WindowHandle;
using desktop_terminal_windows::TerminalPaste;
namespace semantic = companion_core::desktop_semantic_actions_uia;
namespace focus = companion_core::desktop_semantic_focus_uia;

constexpr std::string_view kForegroundChanged =
    "another window came to the front before the paste, so nothing was typed; bring the window back and send it again";

// Carriage return and line feed pairs, then lone carriage returns, read as line feeds.
std::string normal_form(std::string_view text) {
  std::string out = crlf_to_lf(text);
  for (auto& c : out)
    if (c == '\r') c = '\n';
  return out;
}

nlohmann::json text_or_null(const std::optional<std::string>& text) { return text ? nlohmann::json(*text) : nlohmann::json(); }

enum class Kind { window, semantic, visual };

std::string_view note_for(Kind kind, bool named, PasteVerification status) {
  using V = PasteVerification;
  if (status == V::inserted) return {};
  if (status == V::unchanged) {
    return "The field was read before and after and did not change, so the text did not arrive. Put the caret in it, then "
           "paste again.";
  }
  const bool lost = status == V::focus_lost;
  switch (kind) {
    case Kind::window:
      return lost ? "Sent while the window held the keyboard, then lost sight of it: no evidence either way. Do NOT paste "
                    "again - look at the window."
                  : "Sent to the caret of the window you named, which held the keyboard. It does not report its contents, "
                    "so this is unconfirmed. Do NOT paste again - look first.";
    case Kind::semantic:
      return lost ? "Sent while the window held the keyboard, then lost sight of it: no evidence either way. Do NOT paste "
                    "again - look at the window."
                  : "Sent to the field you named, which held the keyboard. It does not report its contents, so this is "
                    "unconfirmed. Do NOT paste again - read the window.";
    case Kind::visual:
      if (lost) {
        return "Lost sight of the keyboard after pasting, so there is no evidence either way. Look at the window before "
               "pasting again: the text may be there.";
      }
      return named ? "Could not take focus through the application, so the field was clicked, and it does not report its "
                     "contents. Read the window to check."
                   : "Nothing was named and this target does not report its contents. Name the field with desktop_interact "
                     "look find and paste at that instead.";
  }
  return {};
}

std::optional<FocusedTextTarget> read_target(Desktop& desktop) {
  auto reading = focused_text_target(desktop);
  if (!reading) return std::nullopt;
  return *reading;
}

bool is_secret(const windows_ui_automation::FocusedField& field) {
  const std::string role = field.control_type.value_or("");
  return field.is_password || (field.class_name && is_secret_field(role, *field.class_name)) ||
         (field.automation_id && is_secret_field(role, *field.automation_id));
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t n) { return std::string(base::text::first_chars(text, n)); }

FocusedTextTarget to_focused_text_target(const windows_ui_automation::FocusedField& field) {
  FocusedTextTarget t;
  t.role = field.control_type;
  t.title = field.name;
  if (field.value) t.value = truncate_chars(*field.value, kTargetChars);
  if (field.selected_text) t.selected_text = truncate_chars(*field.selected_text, kTargetChars);
  t.is_text_target = field.is_text_input;
  return t;
}

std::expected<FocusedTextTarget, std::string> focused_text_target(Desktop& desktop) {
  auto field = windows_ui_automation::read_focused_field(desktop);
  if (!field) return std::unexpected(field.error());
  return to_focused_text_target(*field);
}

nlohmann::json text_target_json(const FocusedTextTarget& t) {
  return {{"role", text_or_null(t.role)},
          {"title", text_or_null(t.title)},
          {"value", text_or_null(t.value)},
          {"selected_text", text_or_null(t.selected_text)},
          {"is_text_target", t.is_text_target}};
}

nlohmann::json focused_text_target_answer(const std::expected<FocusedTextTarget, std::string>& reading) {
  return {{"focused_text_target", reading ? text_target_json(*reading) : nlohmann::json()}};
}

std::string_view verification_word(PasteVerification v) {
  switch (v) {
    case PasteVerification::inserted: return "inserted";
    case PasteVerification::unchanged: return "unchanged";
    case PasteVerification::unavailable: return "unavailable";
    case PasteVerification::focus_lost: return "focus_lost";
  }
  return "unavailable";
}

std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

bool text_matches(const std::optional<std::string>& a, std::string_view b) {
  if (!a) return false;
  return normal_form(base::text::trim_white_space_end(*a)) == normal_form(base::text::trim_white_space_end(b));
}

PasteVerification classify_paste(const std::optional<FocusedTextTarget>& before,
                                 const std::optional<FocusedTextTarget>& after, std::string_view text) {
  using V = PasteVerification;
  if (!after) return V::focus_lost;
  if (!after->value) return V::unavailable;
  const std::string& value = *after->value;
  const bool changed = !(before && before->value && *before->value == value);
  if (changed && value.find(text) != std::string::npos) return V::inserted;
  const std::string t = normal_form(text), v = normal_form(value);
  if (changed && v.find(t) != std::string::npos) return V::inserted;
  if (base::text::char_count(value) >= kTargetChars) {
    const std::string head(base::text::first_chars(t, 200));
    return changed && v.find(head) != std::string::npos ? V::inserted : V::unavailable;
  }
  if (!before) return after->is_text_target ? V::unchanged : V::unavailable;
  if (before->role == after->role && before->title == after->title && before->value && changed) return V::unavailable;
  return after->is_text_target || before->is_text_target ? V::unchanged : V::unavailable;
}

std::string dialog_refusal(std::string_view title) {
  const auto trimmed = base::text::trim_white_space(title);
  const std::string name =
      trimmed.empty() ? std::string("an untitled dialog") : '"' + std::string(base::text::first_chars(trimmed, 60)) + '"';
  return fmt::format(
      "nothing was typed: {}, a dialog of that window, holds the keyboard and what has focus in it takes no text. Close "
      "or answer it first - press its button by name, or Escape at the window - then send the text again",
      name);
}

std::optional<std::string> cancelled_error(const CancelFlag& cancel, std::string_view word) {
  if (semantic::is_cancelled(cancel)) return fmt::format("foreground {} was cancelled", word);
  return std::nullopt;
}

TypeTextResult deliver_text(const SemanticContext& context, const companion_core::desktop_actions::PasteTextParams& params,
                            const std::optional<SemanticOwner>& owner, const CancelFlag& cancel, bool may_click) {
  Desktop& desktop = context.desktop;
  Kind kind = Kind::visual;
  const bool named = params.semantic_target.has_value();
  WindowHandle window = 0, activation = 0;
  std::optional<WindowHandle> expected_foreground;
  if (params.window_id) {
    auto listed = windows_desktop_control::find_window_by_id(desktop, *params.window_id);
    if (!listed) return std::unexpected(listed.error());
    auto raised = companion_core::desktop_semantics_uia_bounds::focus_window(desktop, *params.window_id);
    if (!raised) return std::unexpected(raised.error());
    kind = Kind::window;
    window = listed->hwnd;
    activation = *raised;
    desktop.sleep_for(std::chrono::milliseconds(180));
  } else if (params.semantic_target) {
    if (!owner) return std::unexpected(std::string("execution_id is required for semantic paste targeting"));
    auto combo = semantic::paste_into_combo_box(context, *params.semantic_target, params.text, *owner, cancel);
    if (!combo) return std::unexpected(combo.error());
    if (*combo) return *combo;
    auto focused = focus::focus_element(context, *params.semantic_target, *owner, cancel);
    if (!focused) return std::unexpected(focused.error());
    if (const auto* f = std::get_if<focus::Focused>(&*focused)) {
      kind = Kind::semantic;
      expected_foreground = f->window;
    }
  }
  // Terminals paste with keys of their own.
  auto terminal_of = [&](std::optional<WindowHandle> receiver) {
    if (!receiver) return TerminalPaste::not_terminal;
    auto facts = desktop.window_facts(*receiver);
    return facts ? desktop_terminal_windows::terminal_paste(*facts) : TerminalPaste::not_terminal;
  };
  TerminalPaste terminal = TerminalPaste::not_terminal;
  if (kind == Kind::visual) {
    if (!may_click) return std::nullopt;
    // A click lands on whatever is under the point: never one of this program's windows.
    auto under = companion_core::desktop_input_windows::check_point(desktop, params.x, params.y);
    if (!under) return std::unexpected(under.error());
    const auto app = desktop.process_app_name(under->pid);
    if (windows_desktop_windows::is_own_program(under->pid, app ? std::optional<std::string_view>(*app) : std::nullopt)) {
      return std::unexpected(std::string(windows_desktop_control::kOwnWindowRefusal));
    }
    terminal = terminal_of(under->window);
    if (terminal == TerminalPaste::primary_only) {
      return std::unexpected(std::string(desktop_terminal_windows::kPrimaryOnlyRefusal));
    }
    auto clicked = companion_core::desktop_input_windows::click_at_point(
        desktop, params.x, params.y, companion_core::desktop_actions::ClickButton::left, 1);
    if (!clicked) return std::unexpected(clicked.error());
    desktop.sleep_for(std::chrono::milliseconds(180));
  }
  if (auto stop = cancelled_error(cancel, "paste")) return std::unexpected(*stop);

  std::optional<FocusedTextTarget> before;
  if (auto field = windows_ui_automation::read_focused_field(desktop)) {
    if (is_secret(*field)) return std::unexpected(std::string(semantic::kPasswordRefusal));
    before = to_focused_text_target(*field);
  }
  if (kind == Kind::window && activation != window && (!before || !before->is_text_target)) {
    return std::unexpected(dialog_refusal(windows_desktop_windows::window_title(desktop, activation)));
  }
  if (kind != Kind::visual) {
    terminal = terminal_of(kind == Kind::window ? std::optional<WindowHandle>(activation) : expected_foreground);
    if (terminal == TerminalPaste::primary_only) {
      return std::unexpected(std::string(desktop_terminal_windows::kPrimaryOnlyRefusal));
    }
  }
  if (auto staged = stage_text_on_clipboard(desktop, params.text); !staged) return std::unexpected(staged.error());
  if (auto stop = cancelled_error(cancel, "paste")) return std::unexpected(*stop);

  const std::optional<WindowHandle> keyboard_window =
      kind == Kind::window ? std::optional<WindowHandle>(activation) : expected_foreground;
  if (kind != Kind::visual && keyboard_window && desktop.foreground_window() != keyboard_window) {
    (void)desktop.request_foreground(*keyboard_window);  // the check below decides
  }
  const auto at_keystroke = desktop.foreground_window();
  bool keyboard_held = false;
  if (kind == Kind::window) {
    keyboard_held = at_keystroke && *at_keystroke == activation;
  } else if (kind == Kind::semantic) {
    keyboard_held = at_keystroke ? at_keystroke == expected_foreground : !expected_foreground;
  }
  if (kind != Kind::visual && !keyboard_held) return std::unexpected(std::string(kForegroundChanged));

  bool select_all_sent = false;
  if (params.replace && kind == Kind::semantic && before && (before->role == "Edit" || before->role == "ComboBox") &&
      before->is_text_target) {
    if (auto sent = paste_keystroke(desktop, Keystroke::select_all); !sent) return std::unexpected(sent.error());
    select_all_sent = true;
  }
  if (terminal == TerminalPaste::clipboard_chord) {
    constexpr std::uint32_t chord[] = {platform::desktop::keysym::kControlL, platform::desktop::keysym::kShiftL};
    if (auto sent = send_key_chord(desktop, chord, 'v'); !sent) return std::unexpected(sent.error());
  } else if (auto sent = paste_keystroke(desktop, Keystroke::paste); !sent) {
    return std::unexpected(sent.error());
  }
  desktop.sleep_for(std::chrono::milliseconds(80));

  auto after = read_target(desktop);
  auto status = classify_paste(before, after, params.text);
  if (status == PasteVerification::unchanged || status == PasteVerification::focus_lost) {
    desktop.sleep_for(std::chrono::milliseconds(220));
    after = read_target(desktop);
    status = classify_paste(before, after, params.text);
  }
  if (select_all_sent && status != PasteVerification::inserted) {
    if (auto again = read_target(desktop); again && text_matches(again->value, params.text)) {
      status = PasteVerification::inserted;
    }
  }
  if (status != PasteVerification::inserted && kind != Kind::visual && desktop.foreground_window() != at_keystroke) {
    status = PasteVerification::focus_lost;
  }
  if (auto kept = keep_text_on_clipboard(desktop, params.text); !kept) return std::unexpected(kept.error());

  const bool inserted = status == PasteVerification::inserted;
  const char* delivered = inserted                                     ? "ok"
                          : status == PasteVerification::unchanged    ? "not_delivered"
                          : keyboard_held                              ? "sent_unverified"
                                                                       : "not_delivered";
  const auto note = note_for(kind, named, status);
  const char* source = kind == Kind::semantic ? "semantic" : kind == Kind::window ? "window" : "visual";
  const char* focus_method = kind == Kind::semantic ? "ui_automation" : kind == Kind::window ? "window" : "click";
  return nlohmann::json{{"status", delivered},
                        {"delivery_note", note.empty() ? nlohmann::json() : nlohmann::json(note)},
                        {"method", "clipboard_paste"},
                        {"x", params.x},
                        {"y", params.y},
                        {"input_delivery", "windows_send_input"},
                        {"target_source", source},
                        {"focus_method", focus_method},
                        {"moves_system_cursor", kind == Kind::visual},
                        {"clipboard_staged", true},
                        {"clipboard_retained_expected_text", true},
                        {"clipboard_preserved_for_retry", true},
                        {"paste_verified", inserted},
                        {"target_paste_verification", verification_word(status)},
                        {"target_paste_readback", after ? "read" : "read_failed"},
                        {"text_length", base::text::char_count(params.text)}};
}

boost::asio::awaitable<TypeTextResult> type_text(base::async::Runtime& runtime, const SemanticContext& context,
                                                 companion_core::desktop_actions::PasteTextParams params,
                                                 std::optional<SemanticOwner> owner, CancelFlag cancel, bool may_click) {
  try {
    auto work = [&] { return deliver_text(context, params, owner, cancel, may_click); };
    co_return co_await runtime.run_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("desktop window call failed: ") + e.what());
  }
}

}  // namespace app_lib::desktop_text_windows
