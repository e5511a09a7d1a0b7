// The dictation model commands that bring a model onto the computer.
#include <gtest/gtest.h>

#include "app_lib/lib/commands/command_test_app.hpp"

namespace dictation_model_commands_test {
namespace {

using namespace command_test;
using nlohmann::json;

std::string awaited(shell::App& app, const char* command, json args) {
  auto answer = app.invoke("main", command, std::move(args));
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return text(answer.get());
}

TEST(DictationModelCommands, DownloadNamesAnUnknownModelAndPrepareAnswersNullWithNothingToPrepare) {
  auto app = make_app();
  EXPECT_EQ(awaited(app, "korvel_dictation_model_download", json{{"model", "no-such-model"}}),
            "error: no dictation model no-such-model");
  EXPECT_TRUE(awaited(app, "korvel_dictation_model_download", json{{"model", 7}}).starts_with("error: invalid args `model`"));
  // Without the start-up's folders there is no saved choice to prepare.
  EXPECT_EQ(awaited(app, "korvel_dictation_model_prepare", json::object()), "null");
}

TEST(DictationModelCommands, TheListChoiceRemovalLanguagesAndUpdateModels) {
  auto app = make_app();
  const auto list = nlohmann::json::parse(awaited(app, "korvel_dictation_models", json::object()));
  ASSERT_TRUE(list.is_object());
  EXPECT_TRUE(list.contains("selected") && list.contains("active") && list["models"].is_array());
  EXPECT_EQ(awaited(app, "korvel_dictation_model_select", json{{"model", "nope"}}), "error: no dictation model nope");
  EXPECT_EQ(awaited(app, "korvel_dictation_model_remove", json{{"model", "nope"}}), "error: no dictation model nope");
  // Without the start-up's folders a known model cannot be chosen.
  const std::string builtin = list["models"][0]["id"];
  EXPECT_EQ(awaited(app, "korvel_dictation_model_select", json{{"model", builtin}}),
            "error: dictation models are unavailable");
  const auto proposed = text(call(app, "korvel_dictation_model_for_languages", json{{"languages", {"en-US"}}}));
  EXPECT_TRUE(proposed.starts_with("\"")) << proposed;
  EXPECT_TRUE(text(call(app, "korvel_dictation_model_for_languages", json{{"languages", "en"}}))
                  .starts_with("error: invalid args `languages`"));
  // A test run has no installed voice resources or recorded data folder.
  const auto update = awaited(app, "korvel_prepare_update_models", json::object());
  EXPECT_TRUE(update == "error: Could not locate the app data folder" ||
              update == "error: The installed voice resources are unavailable")
      << update;
}

}  // namespace
}  // namespace dictation_model_commands_test
