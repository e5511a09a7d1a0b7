// The prompt steps of a start in their order: the history, the open-tabs section, the voice
// notes, then the attachments, which get the composed text and the start's images.
#include <gtest/gtest.h>

#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/start_road.hpp"
#include "base/async/test_loop.hpp"

namespace prompt_composition_test {

namespace cr = app_lib::companion_core::cli_runner;
namespace road = cr::start_road;
using nlohmann::json;

TEST(PromptComposition, HistoryThenTabsThenAttachments) {
  base::async::TestLoop loop;
  std::vector<json> sent;
  cr::CliRunnerOptions options;
  options.send = [&](json frame) -> boost::asio::awaitable<void> {
    sent.push_back(std::move(frame));
    co_return;
  };
  auto runner = cr::CliRunner::create(std::move(options));

  std::string tabs_saw, builder_saw;
  json images_seen;
  auto o = std::make_shared<road::StartRoadOptions>();
  o->open_tabs = [&](std::string prompt, const json&) -> boost::asio::awaitable<std::string> {
    tabs_saw = prompt;
    co_return "<korvel_browser_tabs>\nT\n</korvel_browser_tabs>\n\n" + prompt;
  };
  o->attachment_content = [&](std::string, std::string, std::string prompt,
                              json images) -> boost::asio::awaitable<std::expected<json, std::string>> {
    builder_saw = prompt;
    images_seen = images;
    co_return json::array({json{{"type", "image"}}, json{{"type", "text"}, {"text", prompt}}});
  };
  cr::StartContext start;
  start.execution_id = "e1";
  start.data = {{"prompt", "now this"},
                {"prior_messages", {{{"role", "user"}, {"text", "before"}}}},
                {"images", {{{"data_url", "data:image/png;base64,AAAA"}}}}};
  auto content = loop.run(road::compose_prompt_content(*runner, start, o));
  ASSERT_TRUE(content);
  EXPECT_TRUE(tabs_saw.starts_with("<conversation_history from_previous_session=\"true\">"));
  EXPECT_TRUE(tabs_saw.ends_with("<current_message>\nnow this\n</current_message>"));
  EXPECT_EQ(builder_saw, "<korvel_browser_tabs>\nT\n</korvel_browser_tabs>\n\n" + tabs_saw);
  EXPECT_EQ(images_seen, start.data["images"]);
  EXPECT_EQ((*content)[1]["text"], builder_saw);

  // A failing builder fails the execution once with its text.
  o->attachment_content = [](std::string, std::string, std::string,
                             json) -> boost::asio::awaitable<std::expected<json, std::string>> {
    co_return std::unexpected(std::string("Could not load attachment \"a.png\""));
  };
  EXPECT_FALSE(loop.run(road::compose_prompt_content(*runner, start, o)));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "execution.failed");
  EXPECT_EQ(sent[0]["data"]["error_kind"], "attachment_error");
  EXPECT_EQ(sent[0]["data"]["error"], "Could not load attachment \"a.png\"");
}

}  // namespace prompt_composition_test
