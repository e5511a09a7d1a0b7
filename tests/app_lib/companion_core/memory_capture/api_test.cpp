#include "app_lib/companion_core/memory_capture/api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/async/test_loop.hpp"
#include "base/json/record.hpp"
#include "peers/fake_memory_service.hpp"
#include "peers/temp_dir.hpp"

namespace app_lib::companion_core::memory_capture::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using peers::HttpResponse;

constexpr std::string_view kJob = "00000001-0000-4000-8000-000000000001";

class CaptureApiTest : public ::testing::Test {
 protected:
  CaptureApiTest() {
    client = build_capture_client(service.address() + "/", "account-token").value();
    journal = journal::open_capture_journal(data.path(), service.address(), "account-token").value();
  }

  std::expected<std::optional<protocol::CaptureLease>, CaptureApiError> claim() {
    return loop.run(claim_capture_job(*client));
  }
  std::expected<void, CaptureApiError> post(const protocol::CaptureJournalRecord& record) {
    return loop.run(post_capture_result(*client, *journal, record));
  }

  protocol::CaptureJournalRecord journaled(std::optional<protocol::PendingResult> result) {
    auto lease = base::json::read_text<protocol::CaptureLease>(
        peers::FakeMemoryService::capture_lease(kJob, "2030-01-01T00:00:00Z").dump());
    protocol::CaptureJournalRecord record{1, std::move(*lease), std::move(result)};
    EXPECT_TRUE(journal::write_journal_record(*journal, record).has_value());
    return record;
  }
  bool record_kept() const { return fs::exists(journal->folder() / (std::string(kJob) + ".json")); }

  peers::FakeMemoryService service;
  peers::TempDir data{"korvel-capture-api"};
  std::shared_ptr<const CaptureClient> client;
  std::shared_ptr<const journal::CaptureJournal> journal;
  base::async::TestLoop loop;
};

TEST(CaptureClient, TokenAndAddressChecks) {
  EXPECT_TRUE(build_capture_client("https://api.example.com", std::string(4096, 't')).has_value());
  EXPECT_EQ(build_capture_client("https://api.example.com", std::string(4097, 't')).error(), "invalid capture API token");
  EXPECT_EQ(build_capture_client("https://api.example.com", "").error(), "invalid capture API token");
  EXPECT_EQ(build_capture_client("http://api.example.com", "t").error(), "invalid exact-close API URL");
  EXPECT_EQ(build_capture_client("https://api.example.com/", "t").value()->api_base(), "https://api.example.com/api/v1");
}

TEST_F(CaptureApiTest, ClaimWithoutAJobAndWithOne) {
  auto none = claim();
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_FALSE(*none);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/memory/capture-jobs/claim/");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer account-token");
  EXPECT_EQ(requests[0].header("x-korvel-protocol"), "uipacuk-puukd-p4");

  service.on("memory/capture-jobs/claim/", [](const json&) { return HttpResponse::json({{"status", "success"}}); });
  EXPECT_FALSE(*claim());

  service.queue_capture_job(peers::FakeMemoryService::capture_lease(kJob, "2030-01-01T00:00:00Z", {{"a", 1}}));
  service.on("memory/capture-jobs/claim/", [](const json&) {
    return HttpResponse::json({{"status", "success"},
                               {"data", peers::FakeMemoryService::capture_lease(kJob, "2030-01-01T00:00:00Z", {{"a", 1}})},
                               {"meta", "ignored"}});
  });
  auto lease = claim();
  ASSERT_TRUE(lease.has_value() && *lease) << (lease ? "no job" : lease.error().text());
  EXPECT_EQ((*lease)->job_id.text(), kJob);
  EXPECT_EQ((*lease)->source_packet, json({{"a", 1}}));
}

TEST_F(CaptureApiTest, ClaimFailures) {
  auto lease = peers::FakeMemoryService::capture_lease(kJob, "2030-01-01T00:00:00Z");
  json fourth_attempt = lease, surprise = lease;
  fourth_attempt["attempt"] = 4;
  surprise["surprise"] = 1;
  const std::pair<HttpResponse, std::string> cases[] = {
      {HttpResponse::json({{"status", "pending"}, {"data", nullptr}}), "invalid capture response: unexpected response status"},
      {HttpResponse::json({{"status", "success"}, {"data", nullptr}}, 201), "capture HTTP 201: success"},
      {HttpResponse::text(R"({"status":"success","data":null} x)"), "invalid capture response: malformed response"},
      {HttpResponse::json({{"status", "success"}, {"data", fourth_attempt}}),
       "invalid capture response: invalid capture lease counters"},
      {HttpResponse::json({{"status", "success"}, {"data", surprise}}),
       "invalid capture response: malformed response"},
      {HttpResponse::text(std::string(65537, ' ')), "capture response exceeds size limit"},
      {HttpResponse::text("<html>busy</html>", 503), "capture HTTP 503: capture request failed"},
      {HttpResponse::json({{"n", 1}, {"ok", false}}, 500), "capture HTTP 500: capture request failed"},
      {HttpResponse::json({{"z", "second"}, {"a", "first"}}, 400), "capture HTTP 400: first; second"},
  };
  for (const auto& [reply, expected] : cases) {
    service.on("memory/capture-jobs/claim/", [reply](const json&) { return reply; });
    auto claimed = claim();
    ASSERT_FALSE(claimed.has_value()) << expected;
    EXPECT_EQ(claimed.error().text(), expected);
  }
  // A body of exactly the limit is read.
  std::string padded = R"({"status":"success","data":null})";
  padded += std::string(kReplyLimit - padded.size(), ' ');
  service.on("memory/capture-jobs/claim/", [padded](const json&) { return HttpResponse::text(padded); });
  EXPECT_TRUE(claim().has_value());
}

TEST(CaptureClient, ErrorExcerpts) {
  json twelve = json::array();
  for (int i = 0; i < 12; ++i) twelve.push_back(std::to_string(i));
  EXPECT_EQ(error_body_excerpt(twelve.dump()), "0; 1; 2; 3; 4; 5; 6; 7; 8; 9");
  EXPECT_EQ(error_body_excerpt(R"({"b":{"x":["deep"]},"a":"top"})"), "top; deep");
  EXPECT_EQ(error_body_excerpt("not json"), "capture request failed");
  EXPECT_EQ(error_body_excerpt("[1, true, null]"), "capture request failed");
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "\xC3\xA9";
  EXPECT_EQ(error_body_excerpt(json(long_text).dump()), long_text.substr(0, 1000));
}

TEST_F(CaptureApiTest, PostedResultsRemoveTheRecord) {
  protocol::SucceededResult none;
  auto record = journaled(protocol::PendingResult{none});
  auto posted = post(record);
  ASSERT_TRUE(posted.has_value()) << posted.error().text();
  EXPECT_FALSE(record_kept());
  const auto sent = json::parse(service.requests_to("memory/capture-jobs/result/").at(0).body);
  EXPECT_EQ(service.requests_to("memory/capture-jobs/result/").at(0).body,
            R"({"job_id":"00000001-0000-4000-8000-000000000001","lease_id":"0000001e-0000-4000-8000-00000000001e",)"
            R"("fencing_token":7,"status":"succeeded","candidates":[]})");

  auto failed = journaled(protocol::PendingResult{protocol::FailedResult{"timeout"}});
  ASSERT_TRUE(post(failed).has_value());
  EXPECT_EQ(service.requests_to("memory/capture-jobs/result/").at(1).body,
            R"({"job_id":"00000001-0000-4000-8000-000000000001","lease_id":"0000001e-0000-4000-8000-00000000001e",)"
            R"("fencing_token":7,"status":"failed","error_kind":"timeout"})");

  auto unfinished = journaled(std::nullopt);
  EXPECT_EQ(post(unfinished).error().text(), "invalid capture response: capture result missing");
  EXPECT_EQ(service.requests_to("memory/capture-jobs/result/").size(), 2u);
}

TEST_F(CaptureApiTest, GoneJobsCountAsPostedOtherRefusalsKeepTheRecord) {
  const std::pair<HttpResponse, bool> cases[] = {
      {HttpResponse::json({{"error", "gone"}}, 404), true},
      {HttpResponse::json({{"error", "conflict"}}, 409), true},
      {HttpResponse::json({{"error", "STALE Capture Lease"}}, 400), true},
      {HttpResponse::json({{"error", "capture job not found"}}, 400), true},
      {HttpResponse::json({{"error", "bad candidates"}}, 400), false},
      {HttpResponse::json({{"status", "success"}, {"data", {{"job_id", kJob}}}}), false},  // no capture_status
      {HttpResponse::text("oops", 500), false},
  };
  for (const auto& [reply, gone] : cases) {
    service.on("memory/capture-jobs/result/", [reply](const json&) { return reply; });
    auto record = journaled(protocol::PendingResult{protocol::FailedResult{"cancelled"}});
    auto posted = post(record);
    EXPECT_EQ(posted.has_value(), gone) << reply.body;
    EXPECT_EQ(record_kept(), !gone) << reply.body;
    if (!gone) {
      EXPECT_FALSE(is_job_gone(posted.error()));
    }
    (void)journal::remove_journal_record(*journal, kJob);
  }
}

}  // namespace
}  // namespace app_lib::companion_core::memory_capture::api
