#pragma once
// Installer-time model preparation: `--korvel-prepare-models` runs it instead of the
// application, writes its progress as JSON lines on standard output and ends the process.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::model_preparation {

inline constexpr std::string_view kPrepareModelsFlag = "--korvel-prepare-models";
inline constexpr std::string_view kModelSourcePrefix = "--korvel-model-source=";

// Writes the value's compact JSON text (keys in ascending byte order, non-ASCII as it is) and a
// line feed to standard output under the standard-output lock, and flushes. Failures are ignored.
void print_stdout_line(const base::json::Value& value);
// The line's exact bytes.
std::string stdout_line(const base::json::Value& value);

struct SetupArguments {
  std::optional<std::filesystem::path> previous_model_folder;
  bool operator==(const SetupArguments&) const = default;
};

// Reads the arguments after the program path. Nothing when none equals `--korvel-prepare-models`;
// otherwise the arguments, or "Invalid model setup argument" / "The previous model folder must
// be an absolute path".
std::optional<std::expected<SetupArguments, std::string>> read_setup_arguments(const std::vector<std::string>& args);

// Everything the preparation takes from its surroundings.
struct SetupEnvironment {
  std::optional<std::filesystem::path> resources;         // the "resources" folder beside the program
  std::optional<std::filesystem::path> roaming_app_data;  // the roaming application-data known folder
  std::string identifier;                                 // the application identifier
  std::vector<std::string> languages;                     // the user's languages, most preferred first
  std::function<void(const base::json::Value&)> line;     // one line on standard output
  std::function<void(std::string_view)> error_text;       // a text on standard error
  base::async::Clock* clock = nullptr;                    // download progress throttle; null: real clock
};

// Runs the preparation steps; 0 after a complete preparation, 1 after a failure (reported as an
// "error" line and on standard error).
int run_preparation(const std::expected<SetupArguments, std::string>& arguments, const SetupEnvironment& env);

// The entry `lib::run` calls: nothing when the launch does not ask for the preparation, else
// runs it with the process's surroundings and answers the exit code.
std::optional<int> parse_setup_arguments(std::string_view identifier);

// The user's preferred interface languages (LANGUAGE, else LC_ALL, LC_MESSAGES or LANG, without
// encoding and modifier).
std::vector<std::string> user_languages(const std::map<std::string, std::string>& env);
// Those of the process's environment followed by the languages of the desktop's keyboard layouts.
std::vector<std::string> user_languages();

// The update server's base address for pinned files: the build's default, or the one the
// installed voice resources name in "model-asset-server" (an https address, or http to a
// loopback address).
std::string asset_base_url(const std::filesystem::path& voice_resources);

}  // namespace app_lib::model_preparation
