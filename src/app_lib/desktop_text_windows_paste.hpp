#pragma once
// Text delivery (paste_text_at_point): the agent's text is staged on the clipboard and pasted
// with the paste keystroke at the caret of a named window, into a snapshot element given the
// keyboard focus (a combo box has the option of that name chosen instead), or at a clicked point;
// the element with the keyboard focus is read before and after, so that the answer says whether
// the text is known to have arrived. Secret fields are refused before anything reaches the
// clipboard. Neither the text nor the clipboard's content is ever logged.
//
// Threads: deliver_text blocks its caller (a blocking worker) for the raise, the focus, the
// clipboard and the settling pauses (180, 80, 220 ms on the desktop's clock); type_text runs it
// once on the runtime's blocking pool. The foreground window is read just before the keystroke
// and again after it, since the user may change it at any moment.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_actions/pointer_params.hpp"
#include "app_lib/companion_core/desktop_semantic_actions_uia.hpp"
#include "app_lib/windows_ui_automation.hpp"
#include "base/async/runtime.hpp"

namespace app_lib::desktop_text_windows {

using companion_core::desktop_semantic_actions_uia::CancelFlag;
using companion_core::desktop_semantic_actions_uia::SemanticContext;
using companion_core::desktop_semantic_actions_uia::SemanticOwner;

// One reading of the element with the keyboard focus; value and selected text cut to 2000
// characters.
struct FocusedTextTarget {
  std::optional<std::string> role;
  std::optional<std::string> title;
  std::optional<std::string> value;
  std::optional<std::string> selected_text;
  bool is_text_target = false;
  friend bool operator==(const FocusedTextTarget&, const FocusedTextTarget&) = default;
};

inline constexpr std::size_t kTargetChars = 2000;

std::string truncate_chars(std::string_view text, std::size_t n);
FocusedTextTarget to_focused_text_target(const windows_ui_automation::FocusedField& field);
// The reading now, or "nothing has keyboard focus: ..." (and the like).
std::expected<FocusedTextTarget, std::string> focused_text_target(platform::desktop::Desktop& desktop);
// {"role", "title", "value", "selected_text", "is_text_target"}.
nlohmann::json text_target_json(const FocusedTextTarget& target);
// The answer of get_focused_text_target: {"focused_text_target": the reading or null}.
nlohmann::json focused_text_target_answer(const std::expected<FocusedTextTarget, std::string>& reading);

enum class PasteVerification : std::uint8_t { inserted, unchanged, unavailable, focus_lost };
std::string_view verification_word(PasteVerification verification);
std::string crlf_to_lf(std::string_view text);
// After trailing white space is dropped and line breaks normalised, the same text; false for none.
bool text_matches(const std::optional<std::string>& a, std::string_view b);
PasteVerification classify_paste(const std::optional<FocusedTextTarget>& before,
                                 const std::optional<FocusedTextTarget>& after, std::string_view text);

// "nothing was typed: "<title>", a dialog of that window, holds the keyboard ..." ("an untitled
// dialog" without a title).
std::string dialog_refusal(std::string_view title);
// "foreground {word} was cancelled" when the flag is set.
std::optional<std::string> cancelled_error(const CancelFlag& cancel, std::string_view word);

// The delivery: its result object (or the combo box's), an error text, or none when nothing
// took the focus and clicking was not allowed.
using TypeTextResult = std::expected<std::optional<nlohmann::json>, std::string>;
TypeTextResult deliver_text(const SemanticContext& context, const companion_core::desktop_actions::PasteTextParams& params,
                            const std::optional<SemanticOwner>& owner, const CancelFlag& cancel, bool may_click);
boost::asio::awaitable<TypeTextResult> type_text(base::async::Runtime& runtime, const SemanticContext& context,
                                                 companion_core::desktop_actions::PasteTextParams params,
                                                 std::optional<SemanticOwner> owner, CancelFlag cancel, bool may_click);

}  // namespace app_lib::desktop_text_windows
