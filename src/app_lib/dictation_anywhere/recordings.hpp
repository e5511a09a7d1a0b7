#pragma once
// The block of screen-recording references that follows a delivered or copied text when its
// dictation carries clips or a saving folder.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/dictation_anywhere/records.hpp"

namespace app_lib::dictation_anywhere::recordings {

// The text unchanged without clips and folder; otherwise the text, a blank line (when the text
// is not empty), the fixed sentences and the references as indented JSON with "<" and ">"
// escaped. Never fails.
std::string append_recordings(std::string_view text, const std::vector<ScreenRecording>& clips,
                              const std::optional<std::string>& folder);

}  // namespace app_lib::dictation_anywhere::recordings
