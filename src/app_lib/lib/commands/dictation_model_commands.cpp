// The dictation model commands: the model list, choosing and removing a model, the model proposed
// for the user's languages, preparing the chosen one, downloading any catalogue model and the
// model set of an update. Progress reaches the pages as the repair's and the download's own
// events; the end of the work is the answer.
#include "app_lib/dictation_catalogue/catalogue.hpp"
#include "app_lib/dictation_catalogue/model_rule.hpp"
#include "app_lib/dictation_models/models.hpp"
#include "app_lib/dictation_models/whisper_assets.hpp"
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/model_preparation/model_preparation.hpp"
#include "app_lib/model_preparation/update.hpp"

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
  // The list reads the model folders: answered from a task.
  table.add(async("korvel_dictation_models", []() -> std::expected<nlohmann::ordered_json, std::string> {
    return dm::model_list();
  }));
  table.add(async(
      "korvel_dictation_model_select",
      [](std::string model) -> std::expected<nlohmann::ordered_json, std::string> { return dm::select_model(model); },
      Json<std::string>{"model"}));
  table.add(async(
      "korvel_dictation_model_remove",
      [](std::string model) -> std::expected<nlohmann::ordered_json, std::string> { return dm::remove_model(model); },
      Json<std::string>{"model"}));
  table.add(sync(
      "korvel_dictation_model_for_languages",
      [](std::vector<std::string> languages) { return dictation_model_rule::model_for_languages(languages); },
      Json<std::vector<std::string>>{"languages"}));
  table.add(async("korvel_prepare_update_models", [](shell::App app) -> std::expected<nlohmann::ordered_json, std::string> {
    const auto folders = dm::installed_whisper_folders();
    auto prepared = model_preparation::prepare_update_models(
        folders.voice_resources, folders.data_folder, model_preparation::user_languages(),
        [context = repair_context(app)] { dm::prepare_after_model_set(context); });
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return nlohmann::ordered_json(nullptr);
  }, AppHandle{}));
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
