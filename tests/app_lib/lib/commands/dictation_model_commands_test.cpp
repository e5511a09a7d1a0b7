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

}  // namespace
}  // namespace dictation_model_commands_test
