// The log lines of a refused foreground action never carry the text it would have typed, in
// whichever form the page gave the parameters.
#include <gtest/gtest.h>

#include <future>

#include "app_lib/companion_core/event_receiver_foreground.hpp"
#include "app_lib/companion_core/presentation_delivery/registry.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "peers/log_capture.hpp"

namespace {

using nlohmann::json;
namespace erf = app_lib::companion_core::event_receiver_foreground;

TEST(ForegroundLog, TypedTextIsLeftOutOfTheParameterSummary) {
  struct Case {
    json params;
    std::string summary;
  } cases[] = {
      {{{"text", "hunter2 é😀"}, {"x", 3}}, R"({"text_utf16_length":11,"x":3})"},
      {json::array({"hunter2", 10, 20}), R"([{"text_utf16_length":7},10,20])"},
      {json::array({json::array({"hunter2"}), json{{"field", "hunter2"}}}),
       R"([[{"text_utf16_length":7}],{"field":{"text_utf16_length":7}}])"},
      {"hunter2", R"({"text_utf16_length":7})"},
      {nullptr, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(erf::summarize_params_for_log(c.params), c.summary);
  }
}

TEST(ForegroundLog, ARefusedActionLogsNoTypedText) {
  shell::App app = command_test::make_app();
  app.manage(std::make_shared<app_lib::companion_core::presentation_delivery::PresentationDeliveryRegistry>());
  peers::LogCapture log;
  const json forms[] = {
      json::array({"p1", "e1", "s1", 2, 1, "type_text", json::array({"hunter2", nullptr})}),
      json{{"presentationId", "p1"}, {"executionId", "e1"}, {"stepId", "s1"}, {"displayId", 2},
           {"ownerEpoch", 1}, {"action", "paste_text_at_point"}, {"params", {{"text", "hunter2"}}}},
  };
  for (const json& interaction : forms) {
    auto answer = app.invoke("main", "desktop_foreground_action", json{{"interaction", interaction}});
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "no answer within 30 s";
    auto result = answer.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "presentation acknowledgement came from the wrong display");
  }
  std::size_t lines = 0;
  for (const auto& r : log.records()) {
    if (r.message.find("foreground_action_failed") != std::string::npos) ++lines;
    EXPECT_EQ(r.message.find("hunter2"), std::string::npos) << r.message;
  }
  EXPECT_EQ(lines, 2u);
}

}  // namespace
