#pragma once
// Whether to press the paste keystroke for dictated text that is already on the clipboard, and
// pressing it: the user's consent to input control, the window in front (the one expected, and
// the same after a short wait), the focused element (never a secret field, only one that takes
// text), and a tracked field still as it was. A terminal gets its own paste chord (Ctrl+Shift+V),
// and one whose keys paste only the primary selection gets no keystroke. The clipboard is never
// changed, so the text stays there whatever is decided.
//
// Threads: paste_dictation blocks its caller for the probe, the 80 ms wait (on the desktop's
// clock) and a tracked-field check's answer from the sequence worker.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/companion_core/desktop_dictation_sequence.hpp"
#include "app_lib/windows_ui_automation.hpp"

namespace app_lib::companion_core::desktop_dictation_paste {

enum class DictationPasteOutcome {
  Pasted,
  CopiedNotEditable,
  CopiedSecure,
  CopiedNoPermission,
  CopiedAppChanged,
  CopiedPasteFailed,
};
std::string_view outcome_name(DictationPasteOutcome outcome);

enum class Editability { editable, maybe_editable, not_editable };
enum class ValuePattern { writable, read_only, none };
Editability editability(const std::optional<std::string>& control_type, ValuePattern value);

struct ExpectedWindow {
  std::uint32_t process_id = 0;
  std::uint32_t window = 0;  // the root window's low 32 bits
};

struct DictationPasteContext {
  platform::desktop::Desktop& desktop;
  std::function<bool()> consent_granted;  // read afresh on each call
  desktop_dictation_sequence::SequenceWorker& worker;
};

DictationPasteOutcome paste_dictation(const DictationPasteContext& context, const std::optional<std::string>& tracking_id,
                                      const std::optional<ExpectedWindow>& expected);

}  // namespace app_lib::companion_core::desktop_dictation_paste
