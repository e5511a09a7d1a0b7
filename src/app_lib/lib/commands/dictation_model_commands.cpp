// The dictation model commands that bring a model onto the computer: preparing the chosen one
// and downloading any catalogue model. Progress reaches the pages as the repair's and the
// download's own events; the end of the work is the answer.
#include "app_lib/dictation_catalogue/catalogue.hpp"
#include "app_lib/dictation_models/models.hpp"
#include "app_lib/dictation_models/whisper_assets.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"

namespace app_lib::lib::commands {

namespace {

namespace dm = app_lib::dictation_models;

dm::RepairContext repair_context(shell::App app) {
  dm::RepairContext context;
  context.emit = [app](std::string_view event, const nlohmann::ordered_json& payload) mutable {
    (void)app.emit(event, payload);
  };
  if (auto folders = dm::installed_whisper_folders(); folders.voice_resources) {
    context.staging_source = *folders.voice_resources / "models";
  }
  return context;
}

}  // namespace

void register_dictation_model_commands(CommandTable& table) {
  table.add(async(
      "korvel_dictation_model_prepare",
      [](shell::App app) -> std::expected<nlohmann::ordered_json, std::string> {
        dm::prepare_selected_model(dm::installed_whisper_folders(), repair_context(app));
        // The recogniser loads the active model once it is there.
        if (dictation_catalogue::any_model_ready()) dm::switch_worker_model();
        return nlohmann::ordered_json(nullptr);
      },
      AppHandle{}));
  table.add(async(
      "korvel_dictation_model_download",
      [](shell::App app, std::string model) -> std::expected<nlohmann::ordered_json, std::string> {
        const auto* entry = dictation_catalogue::find_entry(model);
        if (entry == nullptr) return std::unexpected("no dictation model " + model);
        // Downloading does not select: the saved choice stays as it is.
        return dm::make_model_available(*entry, dm::installed_whisper_folders(), repair_context(app));
      },
      AppHandle{}, Json<std::string>{"model"}));
}

}  // namespace app_lib::lib::commands
