#pragma once
// The model preparation of each launch and of an update: the installed version's model set
// completed from local copies (never downloaded here), the reply voices prepared and the model
// sets of older versions pruned. Blocking, except where said.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_lib/shared/model_assets/manifest.hpp"

namespace app_lib::model_preparation {

namespace fs = std::filesystem;

// Removes data/"voice-assets/models" and every cached set under data/"voice-assets/model-sets"
// but the installed one (links and non-folders stay). A Kokoro model of `kokoro_bytes` in an
// older set moves to the reply voices first unless one is there. Failures are logged.
void prune_older_model_sets(const fs::path& data_folder, const shared::model_assets::Manifest& installed,
                            std::optional<std::uint64_t> kokoro_bytes);

// Whether the installed set is complete after it was checked and completed from local copies.
std::expected<bool, std::string> check_installed_models(const fs::path& voice_resources, const fs::path& data_folder);

// The reply-voice step of an update-time preparation: voices, then pruning (under the reply-voice
// installation lock) when the installed manifest is known, then `after` (the dictation model's
// prepare when the default engine asks for it).
struct ReplyVoiceStep {
  fs::path voice_resources;
  fs::path data_folder;
  std::vector<std::string> languages;
  std::optional<shared::model_assets::Manifest> manifest;
  std::function<void()> after;
};
void run_reply_voice_step(const ReplyVoiceStep& step);

// Checks the set, records whether it is complete, and starts the reply-voice step on a thread of
// its own. The result is the check's.
std::expected<bool, std::string> run_update_preparation(const fs::path& voice_resources, const fs::path& data_folder,
                                                        const std::vector<std::string>& languages,
                                                        std::function<void()> after);

// `run_update_preparation` under the model-preparation lock; at start-up a failure is logged as
// "model preparation: {}".
std::expected<void, std::string> prepare_update_models(const std::optional<fs::path>& voice_resources,
                                                       const std::optional<fs::path>& data_folder,
                                                       const std::vector<std::string>& languages,
                                                       std::function<void()> after);
void prepare_models_at_startup(const std::optional<fs::path>& voice_resources,
                               const std::optional<fs::path>& data_folder, const std::vector<std::string>& languages,
                               std::function<void()> after);

}  // namespace app_lib::model_preparation
