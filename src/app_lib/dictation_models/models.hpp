#pragma once
// The user's handles on the dictation models: the list with each model's state, the saved
// choice and the removal of a downloaded model.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/json/fwd.hpp"
#include "app_lib/dictation_catalogue/catalogue.hpp"

namespace app_lib::dictation_models {

// {"selected","active","models":[{"id","languages","accuracy","builtin","state","total_bytes",
// "missing_bytes"}...]}, members in that order.
base::json::Ordered model_list();
std::string serialize_model_list(const base::json::Ordered& list);

// Writes {"model":"<id>"} through "dictation-model.json.partial" and a rename, then selects it.
std::expected<void, std::string> save_choice(const std::filesystem::path& choice_file, std::string_view id);
// Deletes the choice file (absent is fine) and selects the built-in model.
std::expected<void, std::string> clear_choice(const std::filesystem::path& choice_file);

// Ends a dictation worker that runs this model; the speech engines install it at start-up.
using ReleaseWorker = std::function<std::expected<void, std::string>(std::string_view id)>;
void set_release_worker(ReleaseWorker release);
// Asks the speech engines to switch the worker to the active model; failures are logged.
using SwitchWorker = std::function<std::expected<void, std::string>()>;
void set_switch_worker(SwitchWorker switch_worker);
// Runs the installed switch (if any); a failure is logged.
void switch_worker_model();

// The select and remove commands' bodies (blocking). Both answer the refreshed list.
std::expected<base::json::Ordered, std::string> select_model(std::string_view id);
std::expected<base::json::Ordered, std::string> remove_model(std::string_view id);

}  // namespace app_lib::dictation_models
