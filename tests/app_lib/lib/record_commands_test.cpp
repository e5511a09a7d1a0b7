#include "app_lib/lib/record_commands.hpp"

#include <gtest/gtest.h>

#include "base/async/clock.hpp"
#include "base/json/text.hpp"
#include "app_lib/companion_core/prompt_screens.hpp"
#include "app_lib/lib/connection_app_observation.hpp"
#include "app_lib/lib/record_cases.hpp"
#include "app_lib/lib/setup_runs.hpp"
#include "shell/app.hpp"

namespace {

namespace lib = app_lib::lib;
using records_test::parse;

// The answer's compact text, or "error: <text>".
std::string answer(const lib::CommandAnswer& a) {
  return a ? base::json::dump(*a) : "error: " + a.error();
}

TEST(RecordCommands, VoiceNewChatRouteRoundTrip) {
  lib::clear_voice_new_chat_route(parse("{}"));
  EXPECT_EQ(answer(lib::read_voice_new_chat_route(parse("{}"))), "null");
  EXPECT_EQ(answer(lib::arm_voice_new_chat_route(parse(R"({"route":["r1",null,"f",0]})"))), "null");
  auto read = lib::read_voice_new_chat_route(parse("{}"));
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["clientRequestId"], "r1");
  EXPECT_EQ((*read)["agentId"], nullptr);
  EXPECT_EQ((*read)["frameId"], "f");
  EXPECT_GE((*read)["expiresAt"].get<std::uint64_t>(), 600'000u);

  EXPECT_EQ(answer(lib::clear_voice_new_chat_route(parse(R"({"clientRequestId":5})"))),
            "error: invalid args `clientRequestId` for command `clear_voice_new_chat_route`: invalid type: integer "
            "`5`, expected a string");
  EXPECT_EQ(answer(lib::clear_voice_new_chat_route(parse(R"({"clientRequestId":"other"})"))), "false");
  EXPECT_EQ(answer(lib::clear_voice_new_chat_route(parse(R"({"clientRequestId":null})"))), "true");
  EXPECT_EQ(answer(lib::clear_voice_new_chat_route(parse("{}"))), "false");

  // A route that cannot be read leaves the slot as it was.
  EXPECT_EQ(answer(lib::arm_voice_new_chat_route(parse(R"({"route":{"clientRequestId":"x","expiresAt":"soon"}})"))),
            R"(error: invalid args `route` for command `arm_voice_new_chat_route`: invalid type: string "soon", expected u64)");
  EXPECT_EQ(answer(lib::read_voice_new_chat_route(parse("{}"))), "null");
}

TEST(RecordCommands, RegisterPromptScreens) {
  shell::App app{shell::Context{}};
  base::async::ManualClock clock;
  auto registry = std::make_shared<app_lib::companion_core::prompt_screens::PromptScreenRegistry>(clock);
  app.manage(registry);
  EXPECT_EQ(answer(lib::register_prompt_screens(app, parse(R"({"executionId":"e","screens":[[0,1,1,0,0,null,null,1,1,1,1]]})"))),
            "null");
  EXPECT_EQ(registry->entries.size(), 1u);
  EXPECT_EQ(answer(lib::register_prompt_screens(app, parse(R"({"executionId":"e2","screens":[]})"))), "null");
  EXPECT_EQ(answer(lib::register_prompt_screens(app, parse(R"({"executionId":"e3","screens":[{"index":0}]})"))),
            "error: invalid args `screens` for command `register_prompt_screens`: missing field `displayId`");
  EXPECT_EQ(registry->entries.size(), 1u);
}

TEST(RecordCommands, StatusObservationCancelAndProviderApps) {
  EXPECT_EQ(answer(lib::get_shortcut_status(parse("{}"))), "null");
  lib::reset_connection_app_observation();
  EXPECT_EQ(answer(lib::get_connection_app_observation(parse("{}"))), "null");
  lib::store_connection_app_observation({"b", {}, {}, "App", {}});
  EXPECT_EQ(answer(lib::get_connection_app_observation(parse("{}"))), R"({"bundleId":"b","appName":"App","browserUrl":null})");
  lib::reset_connection_app_observation();

  EXPECT_EQ(answer(lib::runtime_setup_run_cancel(parse(R"({"runId":"a.b"})"))), "error: invalid setup session id");
  EXPECT_EQ(answer(lib::runtime_setup_run_cancel(parse("{}"))),
            "error: invalid args `runId` for command `runtime_setup_run_cancel`: command runtime_setup_run_cancel "
            "missing required key runId");
  app_lib::companion_core::one_shot_cli::process::CancelSignal cancel;
  lib::RunDoneSender done;
  const lib::SetupRunKey key{"record-commands-test", std::nullopt};
  lib::setup_run_registry().register_run(key, {"cmd-run", std::nullopt, cancel, done.receiver()});
  EXPECT_EQ(answer(lib::runtime_setup_run_cancel(parse(R"({"runId":"cmd-run"})"))), "null");
  EXPECT_TRUE(cancel.is_cancelled());
  lib::setup_run_registry().forget_run(key, "cmd-run");
  EXPECT_EQ(answer(lib::runtime_setup_run_cancel_all(parse("{}"))), "null");

  EXPECT_EQ(answer(lib::onboarding_detect_provider_apps_command(parse("{}"))),
            R"({"claude_desktop":false,"openai_desktop":false})");
}

}  // namespace
