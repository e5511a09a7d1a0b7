#include "app_lib/companion_core/desktop_dictation_paste.hpp"

#include <array>

#include "app_lib/desktop_terminal_windows.hpp"
#include "app_lib/desktop_text_windows.hpp"
#include "app_lib/desktop_text_windows_input.hpp"
#include "base/log.hpp"

namespace app_lib::companion_core::desktop_dictation_paste {
namespace {

constexpr std::string_view kTarget = "app_lib::companion_core::desktop_dictation_paste";

using desktop_terminal_windows::TerminalPaste;

struct Foreground {
  std::uint32_t process_id = 0;
  platform::desktop::WindowHandle window = 0;
  friend bool operator==(const Foreground&, const Foreground&) = default;
};

std::optional<Foreground> foreground(platform::desktop::Desktop& desktop) {
  auto front = desktop_text_windows::foreground_window_process(desktop);
  if (!front) return std::nullopt;
  return Foreground{front->first, front->second};
}

// How the window in front takes a paste: terminals have keys of their own.
TerminalPaste terminal_of(platform::desktop::Desktop& desktop, const Foreground& front) {
  auto facts = desktop.window_facts(front.window);
  return facts ? desktop_terminal_windows::terminal_paste(*facts) : TerminalPaste::not_terminal;
}

bool among(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

}  // namespace

std::string_view outcome_name(DictationPasteOutcome outcome) {
  switch (outcome) {
    case DictationPasteOutcome::Pasted: return "Pasted";
    case DictationPasteOutcome::CopiedNotEditable: return "CopiedNotEditable";
    case DictationPasteOutcome::CopiedSecure: return "CopiedSecure";
    case DictationPasteOutcome::CopiedNoPermission: return "CopiedNoPermission";
    case DictationPasteOutcome::CopiedAppChanged: return "CopiedAppChanged";
    case DictationPasteOutcome::CopiedPasteFailed: return "CopiedPasteFailed";
  }
  return "CopiedPasteFailed";
}

Editability editability(const std::optional<std::string>& type, ValuePattern value) {
  if (value == ValuePattern::writable) return Editability::editable;
  if (!type) return Editability::maybe_editable;
  if (value == ValuePattern::none) {
    if (among(*type, {"Edit", "Document"})) return Editability::editable;
    if (among(*type, {"Text", "Pane", "Group", "Window", "Custom"})) return Editability::maybe_editable;
    return Editability::not_editable;
  }
  if (among(*type, {"Pane", "Group", "Window", "Custom", "Document"})) return Editability::maybe_editable;
  return Editability::not_editable;
}

DictationPasteOutcome paste_dictation(const DictationPasteContext& context, const std::optional<std::string>& tracking_id,
                                      const std::optional<ExpectedWindow>& expected) {
  auto& desktop = context.desktop;
  const auto first = foreground(desktop);
  const bool granted = context.consent_granted();
  bool secret = false;
  Editability editable = Editability::maybe_editable;
  TerminalPaste terminal = TerminalPaste::not_terminal;
  if (granted) {
    if (auto field = windows_ui_automation::read_focused_field(desktop)) {
      const std::string role = field->control_type.value_or("");
      secret = field->is_password || (field->class_name && desktop_text_windows::is_secret_field(role, *field->class_name)) ||
               (field->automation_id && desktop_text_windows::is_secret_field(role, *field->automation_id));
      const auto value = !field->read_only ? ValuePattern::none : *field->read_only ? ValuePattern::read_only
                                                                                       : ValuePattern::writable;
      editable = editability(field->control_type, value);
    }
  }
  auto decide = [&]() -> std::optional<DictationPasteOutcome> {
    if (!granted) return DictationPasteOutcome::CopiedNoPermission;
    if (expected && (!first || first->process_id != expected->process_id ||
                     static_cast<std::uint32_t>(first->window) != expected->window)) {
      return DictationPasteOutcome::CopiedAppChanged;
    }
    if (secret) return DictationPasteOutcome::CopiedSecure;
    if (editable == Editability::not_editable || !first) return DictationPasteOutcome::CopiedNotEditable;
    // A terminal whose keys paste only the primary selection takes no paste of the clipboard.
    terminal = terminal_of(desktop, *first);
    if (terminal == TerminalPaste::primary_only) return DictationPasteOutcome::CopiedNotEditable;
    desktop.sleep_for(std::chrono::milliseconds(80));
    if (tracking_id) {
      if (!context.consent_granted()) return DictationPasteOutcome::CopiedAppChanged;
      auto reply = std::make_shared<std::promise<bool>>();
      auto answer = reply->get_future();
      if (!context.worker.send(desktop_dictation_sequence::TrackedFieldCheck{*tracking_id, false, reply})) {
        return DictationPasteOutcome::CopiedAppChanged;
      }
      reply.reset();
      try {
        if (!answer.get()) return DictationPasteOutcome::CopiedAppChanged;
      } catch (const std::future_error&) {
        return DictationPasteOutcome::CopiedAppChanged;  // the job was dropped without an answer
      }
    }
    if (foreground(desktop) != first) return DictationPasteOutcome::CopiedAppChanged;
    if (terminal == TerminalPaste::clipboard_chord) {
      constexpr std::uint32_t chord[] = {platform::desktop::keysym::kControlL, platform::desktop::keysym::kShiftL};
      if (!desktop_text_windows::send_key_chord(desktop, chord, 'v')) return DictationPasteOutcome::CopiedPasteFailed;
    } else if (!desktop_text_windows::paste_keystroke(desktop, desktop_text_windows::Keystroke::paste)) {
      return DictationPasteOutcome::CopiedPasteFailed;
    }
    return DictationPasteOutcome::Pasted;
  };
  const auto outcome = *decide();
  base::log::info(kTarget, "[dictation-paste] outcome={}{}{}", outcome_name(outcome), secret ? " secure=element" : "",
                  terminal == TerminalPaste::primary_only      ? " terminal=primary_only"
                  : terminal == TerminalPaste::clipboard_chord ? " terminal=clipboard_chord"
                                                               : "");
  return outcome;
}

}  // namespace app_lib::companion_core::desktop_dictation_paste
