#pragma once
// The text field that holds the keyboard in the expected foreground window, read for a tracked
// dictation field: only an enabled, writable, non-secret text field of the expected process, read
// consistently (the same element still focused and the same window still in front at the end)
// and within two seconds. Any doubt gives no answer rather than a wrong one.
//
// Threads: blocks its caller (the dictation sequence worker) for at most about two seconds.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/desktop.hpp"

namespace app_lib::desktop_text_windows {

struct FocusedFieldText {
  std::optional<std::pair<std::size_t, std::size_t>> selection;  // UTF-16 start and length
  std::vector<std::int32_t> runtime_id;
  std::uint32_t process_id = 0;
  std::uint32_t window = 0;
  std::string value;
  bool caret_at_end = false;
  friend bool operator==(const FocusedFieldText&, const FocusedFieldText&) = default;
};

// The foreground window and its process, when there is one with a process.
std::optional<std::pair<std::uint32_t, platform::desktop::WindowHandle>> foreground_window_process(
    platform::desktop::Desktop& desktop);

std::optional<FocusedFieldText> read_focused_text_target(platform::desktop::Desktop& desktop, std::uint32_t process_id,
                                                         std::uint32_t window);
// The field's single selected range as UTF-16 offsets into its text; none unless exactly one.
std::optional<std::pair<std::size_t, std::size_t>> selection_offsets(platform::desktop::Element& element,
                                                                     const std::string& text);

}  // namespace app_lib::desktop_text_windows
