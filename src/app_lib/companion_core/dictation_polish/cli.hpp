#pragma once
// The command line, files and environment of one polish run of each agent kind. Every run gets a
// private folder of its own (0700, files 0600), removed with everything in it once the run is
// over and a Codex sign-in it refreshed has been handed back.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "app_lib/companion_core/dictation_polish/polish.hpp"
#include "app_lib/companion_core/one_shot_cli/isolation.hpp"
#include "app_lib/companion_core/one_shot_cli/output.hpp"
#include "app_lib/companion_core/one_shot_cli/process.hpp"
#include "base/process/process.hpp"

namespace app_lib::companion_core::dictation_polish::cli {

inline constexpr std::string_view kRunDirError = "invalid_runner_config: dictation polish run directory";

std::string_view run_label(RunnerKind kind);  // "dictation polish Claude", ...

struct PolishCommand {
  base::process::Command command;
  std::optional<one_shot_cli::isolation::PrivateRunDir> run_dir;  // released after the run
  std::string label;
  one_shot_cli::output::OneShotKind kind = one_shot_cli::output::OneShotKind::Claude;
};

// Codex's "config.toml" for a run; the effort is "low" without settings, left out when the
// settings carry none.
std::string codex_config_toml(const std::optional<CodexPolishSettings>& settings);
// OpenCode's configuration: automatic update off, the model, every permission denied.
std::string opencode_config_json(std::string_view model);
// The user's OpenCode data home: XDG_DATA_HOME, else HOME (or USERPROFILE) + ".local/share".
std::optional<std::filesystem::path> user_opencode_data_home();

// `run_parent`: where the run folder goes (the private root when empty).
std::expected<PolishCommand, std::string> build_polish_command(const PolishRunner& runner,
                                                               const std::optional<std::string>& system_prompt,
                                                               const std::optional<CodexPolishSettings>& settings,
                                                               const std::string& path_value,
                                                               const std::filesystem::path& run_parent = {});
// The command and the text for its standard input.
std::expected<std::pair<PolishCommand, std::string>, std::string> polish_command_with_input(
    const PolishRunner& runner, const PolishPrompt& prompt, const std::optional<CodexPolishSettings>& settings,
    const std::string& path_value, const std::filesystem::path& run_parent = {});

// An OpenCode process started without its prompt, standard input open.
struct EarlyChild {
  one_shot_cli::process::SpawnedOneShot child;
  PolishCommand command;
};
std::expected<EarlyChild, std::string> spawn_early_runner(const PolishRunner& runner, const std::string& path_value,
                                                          const boost::asio::any_io_executor& executor,
                                                          const std::filesystem::path& run_parent = {});

// How long output is still read after the agent has exited.
inline constexpr std::chrono::milliseconds kDrainGrace{1000};

}  // namespace app_lib::companion_core::dictation_polish::cli
