// The onboarding mail draft through mail_compose_draft: its checks in order, the exact mailto
// encoding, and what reaches the opener.
#include "app_lib/mail_draft/mail_draft.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "app_lib/lib/commands/command_test_app.hpp"
#include "app_lib/lib/setup_runs.hpp"

namespace {

namespace md = app_lib::mail_draft;
using nlohmann::json;

const std::string kBody = "Hi Sam,\nThe takeaway.\nSource: https://example.com/a";

class MailDraft : public testing::Test {
 protected:
  void SetUp() override {
    app_.set_url_opener([this](const std::string& url, const std::optional<std::string>&) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      opened_.push_back(url);
      return {};
    });
  }
  std::string draft(json request) {
    auto f = app_.invoke("main", "mail_compose_draft", json{{"request", request}});
    return command_test::text(f.get());
  }
  json request(std::string to = " Takeaways@Korvel.AI ", std::string subject = "Takeaway from Monday",
               std::string body = kBody) {
    return {{"to", to}, {"subject", subject}, {"body", body}};
  }
  shell::App app_ = command_test::make_app();
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

TEST_F(MailDraft, TheOnboardingDraftOpensAsAMailtoLink) {
  EXPECT_EQ(draft(request(" Takeaways@Korvel.AI ", "Takeaway from A & B", kBody + "\n")),
            R"({"status":"draft_opened","target_app":"Mail","recipient":" Takeaways@Korvel.AI ",)"
            R"("subject":"Takeaway from A & B","window_placement":null})");
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0],
            "mailto:Takeaways@Korvel.AI?subject=Takeaway%20from%20A%20%26%20B&body=Hi%20Sam%2C%0AThe%20takeaway."
            "%0ASource%3A%20https%3A%2F%2Fexample.com%2Fa%0A");
  EXPECT_EQ(md::percent_encode("é~-._"), "%C3%A9~-._");
}

TEST_F(MailDraft, ChecksRunInOrderAndNothingOpensOnAFailure) {
  const std::string subject_error = "error: onboarding Mail draft subject is invalid";
  const std::string body_error = "error: onboarding Mail draft body is invalid";
  struct Case {
    json request;
    std::string answer;
  };
  const std::string long_body = "Hi Sam,\nSource: https://x\n";
  const std::vector<Case> cases = {
      {request("other@korvel.ai", "bad"), "error: onboarding Mail draft can only target takeaways@korvel.ai"},
      {request("takeaways@korvel.ai.", "Takeaway from x"), "error: onboarding Mail draft can only target takeaways@korvel.ai"},
      {request(" Takeaways@Korvel.AI ", "Takeaway from "), subject_error},
      {request(" Takeaways@Korvel.AI ", "Takeaway from " + std::string(107, 'x')), subject_error},
      {request(" Takeaways@Korvel.AI ", "takeaway from x"), subject_error},
      {request(" Takeaways@Korvel.AI ", "Takeaway from x", "Hi Sam,\nno source line"), body_error},
      {request(" Takeaways@Korvel.AI ", "Takeaway from x", "Hello Sam,\nSource: https://x"), body_error},
      {request(" Takeaways@Korvel.AI ", "Takeaway from x", long_body + std::string(5001 - long_body.size(), 'b')),
       body_error},
  };
  for (const auto& c : cases) EXPECT_EQ(draft(c.request), c.answer) << c.request.dump().substr(0, 80);
  // Bounds: 120 bytes of subject and 5,000 of body pass.
  json edge = request(" Takeaways@Korvel.AI ", "Takeaway from " + std::string(106, 'x'),
                      long_body + std::string(5000 - long_body.size(), 'b'));
  EXPECT_EQ(draft(edge).rfind("{\"status\":\"draft_opened\"", 0), 0u);

  json placed = request();
  placed["placement"] = "Center";
  EXPECT_EQ(draft(placed), "error: onboarding Mail draft placement is invalid");
  placed["placement"] = "center";
  EXPECT_EQ(draft(placed), "error: Mail window placement is only supported on macOS");
  json screen = request();
  screen["screen_id"] = 2;
  EXPECT_EQ(draft(screen), "error: Mail window placement is only supported on macOS");
  EXPECT_EQ(opened_.size(), 1u);  // only the draft at the bounds
}

}  // namespace
