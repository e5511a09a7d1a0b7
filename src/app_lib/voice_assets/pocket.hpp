#pragma once
// The reply-voice directories: the compiled-in catalogue, the choice of directories for the
// user's languages and their preparation at install time.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::voice_assets::pocket {

// The value of `key` in the catalogue text, or the empty text.
std::string value(std::string_view key);
// The same in another catalogue text (KEY=value lines, "#" comments).
std::string value_in(std::string_view text, std::string_view key);

bool is_directory(std::string_view name);
// The languages a directory speaks: its POCKET_<DIR>_SPEAKS list, else its own name; a name
// that is no directory and has no speaks key speaks nothing.
std::vector<std::string> speaks(std::string_view directory);
// The directories to install for these language tags, in catalogue order; "en" always.
std::vector<std::string> directories_for(const std::vector<std::string>& language_tags);
// "German", "French", ...; "English" for "en" and for any other name.
std::string display_name(std::string_view directory);

// Receives the status and progress reports of an installation.
using ReportSink = std::function<void(const base::json::Value& report)>;

// Installer-time preparation: reads "pocket-voice-assets.json" in `voice_resources` (nothing to do
// without it) and installs each directory the languages need under data/"voice-assets/pocket",
// reusing voice_resources/"pocket"/<dir> and, for "kokoro", each extra folder's
// "onnx-community/Kokoro-82M-v1.0-ONNX". A failing directory is logged and the next one is still
// prepared; the first failure's text is the result. Every report goes to `output`.
std::expected<void, std::string> prepare_for_setup(const std::filesystem::path& voice_resources,
                                                   const std::filesystem::path& data_folder,
                                                   const std::vector<std::string>& language_tags,
                                                   const std::vector<std::filesystem::path>& extra_sources,
                                                   const ReportSink& output, std::string_view base_url,
                                                   base::async::Clock* clock = nullptr);

}  // namespace app_lib::voice_assets::pocket
